/*
 * Runs fetchStaged() against a scripted daemon and checks what it leaves in the staging directory,
 * on the progress object and in the thrown error. The daemon streams JSON lines: those with a
 * whole "arrived" move the progress, and the one with a "path" ends the stream and names the file
 * to copy. The fixture supplies the home, daemon, staging directory and a recorded progress
 * object. A test scripts the daemon before it fetches, and tests that loop over cases usually take
 * a new progress object for each one, so that counts do not carry over.
 */
#include "content/staged_download.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "content/download_progress.h"
#include "support/errors.h"
#include "support/fake_clock.h"
#include "support/item_objects.h"
#include "support/matchers.h"
#include "support/scripted_daemon.h"
#include "support/staging_directory.h"

namespace NorvaneFiles {
namespace {

using testing::answerLine;
using testing::AwaitClientClose;
using testing::Close;
using testing::daemonErrorOf;
using testing::daemonFileObject;
using ::testing::ElementsAre;
using testing::ErrorIs;
using testing::FakeClock;
using testing::IsDaemonError;
using ::testing::IsEmpty;
using testing::kRefused;
using testing::kUnreachable;
using testing::platformErrorOf;
using testing::readFile;
using testing::ScriptedDaemon;
using testing::Send;
using testing::StagingDirectory;
using testing::TempDir;
using testing::TestHome;

// MatchesRegex has to match the whole name, so an extension or lower-case digits would fail.
constexpr const char* kUUIDName = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// What the progress object showed each time its completed count was set.
struct Seen {
  std::int64_t completed;
  std::optional<std::int64_t> throughput;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Shared setup for the downloads. The progress observer runs on whichever thread sets the count,
// which in the cancel test is not the test's own, so the recording is locked.
class StagedDownloadTest : public ::testing::Test {
 protected:
  StagedDownloadTest() { useProgress(100); }

  // A new progress object of `total` bytes whose completed counts are recorded.
  void useProgress(std::int64_t total) {
    // Replaces the progress object but keeps what was recorded in `seen`; a test that looks at one
    // case alone has to clear it.
    progress = downloadProgress(total);
    // A plain pointer, because a shared_ptr captured by an observer that the object itself stores
    // would keep the object alive for good.
    NSProgress* observed = progress.get();
    progress->setCompletedUnitCountObserver([this, observed](std::int64_t completed) {
      std::lock_guard lock(mutex);
      // The throughput is read while the count is being set, so an entry shows the rate from
      // before that answer, not the one it leads to.
      seen.push_back({completed, observed->throughput()});
    });
  }
  std::vector<std::int64_t> counts() {
    std::lock_guard lock(mutex);
    std::vector<std::int64_t> values;
    for (const Seen& s : seen) values.push_back(s.completed);
    return values;
  }
  // With both bounds left at 0 the request carries "end" 0, and the tests get the daemon's whole
  // file.
  Staged fetch(std::int64_t from = 0, std::int64_t end = 0) {
    return fetchStaged(NSFileProviderItemIdentifier("doc-1"), from, end, *progress);
  }

  // Declared before the daemon, whose initializer uses it: members are built in declaration order.
  TestHome home;
  ScriptedDaemon daemon{home};
  StagingDirectory staging;
  std::shared_ptr<NSProgress> progress;
  std::mutex mutex;
  std::vector<Seen> seen;  // guarded by mutex
};

TEST_F(StagedDownloadTest, ProgressAnswersThenTheFinalAnswerStageTheDaemonsFile) {
  std::string bytes(100, 'b');
  // One byte that differs from the rest makes a shifted copy show up in the comparison.
  bytes[0] = 'a';
  auto file = home.writeCacheFile("doc-1.part", bytes);
  // The first send carries two answers at once, so both must be handed out before more is read
  // from the connection.
  daemon.script({Send{answerLine({{"arrived", 0}}) + answerLine({{"arrived", 50}})},
                 Send{answerLine({{"arrived", 100}})},
                 Send{answerLine({{"path", file.string()},
                                  {"arrived", 100},
                                  {"item", daemonFileObject("doc-1", 100)}})}});
  Staged staged = fetch();

  EXPECT_EQ(
      daemon.request(0),
      (json::object{{"op", "fetch"}, {"id", "doc-1"}, {"end", 0}, {"token", daemon.token()}}));
  // Three entries, not four: the "arrived" of the final answer is returned in `staged` and is not
  // reported as progress.
  EXPECT_THAT(counts(), ElementsAre(0, 50, 100));
  EXPECT_EQ(staged.arrived, 100);
  ASSERT_TRUE(staged.item);
  EXPECT_EQ(staged.item->itemIdentifier(), NSFileProviderItemIdentifier("doc-1"));
  EXPECT_EQ(staged.item->documentSize(), 100);
  EXPECT_EQ(staged.copy.parent_path(), staging.path());
  EXPECT_THAT(staged.copy.filename().string(), ::testing::MatchesRegex(kUUIDName));
  EXPECT_THAT(staging.files(), ElementsAre(staged.copy));
  EXPECT_EQ(readFile(staged.copy), bytes);
  EXPECT_EQ(readFile(file), bytes) << "the daemon's file is copied, not moved";
  EXPECT_EQ(progress->fileCompletedCount(), 1);
  EXPECT_EQ(progress->totalUnitCount(), 100);
}

TEST_F(StagedDownloadTest, ARangeDownloadStagesOnlyTheBytesItNames) {
  // The daemon's file holds far more of the item than the range: only the range is copied.
  std::string bytes(1 << 20, '\0');
  // The pattern repeats every 23 bytes, which divides no power of two, so a copy from a wrong
  // block offset cannot match by chance. Byte 65536 is 'j', since 65536 % 23 is 9, while byte 0 is
  // 'a'.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  auto file = home.writeCacheFile("big", bytes);
  std::vector<std::int64_t> told;
  // Starts at 65536 and is 8192 long, so it ends at 73728, which is the 72 << 10 the daemon
  // reports as arrived.
  const NSRange range{64 << 10, 8 << 10};
  daemon.answer(answerLine({{"path", file.string()}, {"arrived", 72 << 10}}));
  Staged staged = fetchStaged(NSFileProviderItemIdentifier("doc-1"), range.location,
                              range.location + range.length, *progress, [&](std::int64_t arrived) {
                                told.push_back(arrived);
                                return range;
                              });
  EXPECT_THAT(told, ElementsAre(72 << 10)) << "asked with the final answer's count";
  EXPECT_EQ(staged.arrived, 72 << 10);
  const std::string copy = readFile(staged.copy);
  // The copy is as long as the end of the range, 73728 bytes, because the bytes keep their offsets
  // from the item's start; what lies before them reads as zeros.
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(range.location + range.length));
  EXPECT_EQ(copy.substr(static_cast<std::size_t>(range.location)),
            bytes.substr(static_cast<std::size_t>(range.location),
                         static_cast<std::size_t>(range.length)));
  EXPECT_EQ(copy.substr(0, static_cast<std::size_t>(range.location)),
            std::string(static_cast<std::size_t>(range.location), '\0'));
  struct stat status {};
  ASSERT_EQ(::stat(staged.copy.c_str(), &status), 0);
  // st_blocks counts units of 512 bytes. The range and one spare 4096-byte block allow 12288
  // bytes, or 24 units; writing the zeros out would take 144.
  EXPECT_LE(status.st_blocks * 512, range.length + 4096) << "a hole before the range";
  EXPECT_EQ(readFile(file), bytes) << "the daemon's file is left as it was";
}

TEST_F(StagedDownloadTest, WhatTheFinalAnswerGivesWhenItComesFirst) {
  const std::string bytes(64, 'b');
  auto file = home.writeCacheFile("f", bytes);
  struct Case {
    json::object extra;  // beside "path"
    std::int64_t arrived;
    bool item;
  };
  // "arrived" falls back to 0 unless it is a whole number, and 64.0 is one. An item without an
  // "id", or one that is not an object, gives no item but does not fail the download; id, parent
  // and name are enough without a size.
  const Case cases[] = {
      {{}, 0, false},
      {{{"arrived", 64}, {"item", daemonFileObject("doc-1", 64)}}, 64, true},
      {{{"arrived", 64.0}}, 64, false},
      {{{"arrived", "64"}, {"item", {{"parent", "root"}, {"name", "x"}}}}, 0, false},
      {{{"arrived", 12.5}, {"item", "doc-1"}}, 0, false},
      {{{"arrived", nullptr}, {"item", {{"id", "d"}, {"parent", "root"}, {"name", "d"}}}}, 0, true},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    json::object answer = c.extra;
    answer["path"] = file.string();
    daemon.answer(answerLine(answer));
    useProgress(100);
    // A value that no answer here would produce, so any update would show. Setting it calls the
    // observer too, hence the clear that follows.
    progress->setCompletedUnitCount(7);
    seen.clear();
    Staged staged = fetchStaged(NSFileProviderRootContainerItemIdentifier, 0, 64, *progress);
    const json::object request = daemon.request(index++);
    EXPECT_EQ(request.at("id"), "root");
    EXPECT_EQ(request.at("end"), 64);
    EXPECT_EQ(staged.arrived, c.arrived) << answer;
    EXPECT_EQ(staged.item != nullptr, c.item) << answer;
    EXPECT_EQ(readFile(staged.copy), bytes);
    EXPECT_THAT(counts(), IsEmpty()) << "no progress update";
    EXPECT_EQ(progress->completedUnitCount(), 7);
    EXPECT_EQ(progress->fileCompletedCount(), 1);
  }
}

TEST_F(StagedDownloadTest, AnswersWithoutAWholeArrivedChangeNothing) {
  // Time passes between the two readings, so a line wrongly taken for progress could produce a
  // rate.
  FakeClock clock({0, 10});
  auto file = home.writeCacheFile("f", "abc");
  // None of these six lines has a "path", so the stream goes on past them; the number in the fifth
  // is one above the 64-bit maximum.
  daemon.answer(R"({})"
                "\n"
                R"({"arrived": "12"})"
                "\n"
                R"({"arrived": 12.5})"
                "\n"
                R"({"arrived": null})"
                "\n"
                R"({"arrived": 9223372036854775808})"
                "\n"
                R"({"other": 12, "size": 12})"
                "\n" +
                answerLine({{"path", file.string()}}));
  fetch();
  EXPECT_THAT(counts(), IsEmpty());
  EXPECT_EQ(progress->completedUnitCount(), 0);
  EXPECT_EQ(progress->throughput(), std::nullopt);
  EXPECT_EQ(progress->estimatedTimeRemaining(), std::nullopt);
}

TEST_F(StagedDownloadTest, ThroughputAndTimeLeftFollowTheRateSinceTheStart) {
  // The start, then one reading per progress answer.
  FakeClock clock({1000.0, 1000.4, 1002.0});
  useProgress(300);
  auto file = home.writeCacheFile("f", std::string(300, 't'));
  daemon.answer(answerLine({{"arrived", 100}}) + answerLine({{"arrived", 100}}) +
                answerLine({{"path", file.string()}, {"arrived", 300}}));
  fetch();
  // At 0.4 s only the count moved; at 2 s the rate is 50 bytes per second.
  EXPECT_THAT(seen, ElementsAre(Seen{100, std::nullopt}, Seen{100, std::nullopt}));
  // 100 bytes in 1002.0 - 1000.0 = 2 seconds make 50 per second, and the 200 bytes left of 300
  // then take 4 seconds.
  EXPECT_EQ(progress->throughput(), 50);
  EXPECT_EQ(progress->estimatedTimeRemaining(), 4.0);
  EXPECT_EQ(progress->completedUnitCount(), 100) << "the final answer's arrived moves nothing";
}

TEST_F(StagedDownloadTest, CountsAreClampedToTheWantedRange) {
  auto file = home.writeCacheFile("f", "abc");
  daemon.answer(answerLine({{"arrived", 10}}) + answerLine({{"arrived", 1050}}) +
                answerLine({{"arrived", 1090}}) + answerLine({{"arrived", 5000}}) +
                answerLine({{"path", file.string()}}));
  fetch(1000, 1100);
  // Counts are relative to the start at 1000: 10 lies before it and gives 0, 1050 gives 50, 1090
  // gives 90, and 5000 stops at the range's length, 100.
  EXPECT_THAT(counts(), ElementsAre(0, 50, 90, 100));
}

TEST_F(StagedDownloadTest, AFinalAnswerWhosePathIsNotAStringIsRefused) {
  const json::value paths[] = {7, nullptr, json::object{}, json::array{"/x"}, true};
  for (const json::value& path : paths) {
    // The presence of "path" makes an answer final whatever the value's type, so its 100 is not
    // reported and the count stays at 10.
    daemon.answer(answerLine({{"arrived", 10}}) + answerLine({{"path", path}, {"arrived", 100}}));
    useProgress(100);
    EXPECT_THAT(daemonErrorOf([&] { fetch(); }), IsDaemonError(kRefused, "no path for the file"))
        << path;
    // The file counts as completed once the final answer has come, even when that answer is then
    // refused.
    EXPECT_EQ(progress->fileCompletedCount(), 1);
    EXPECT_EQ(progress->completedUnitCount(), 10);
  }
  EXPECT_THAT(staging.files(), IsEmpty());
}

// A cache cleaner took the daemon's file away after the answer and another, shorter one was
// made under its name: the download fails rather than stage bytes that are not all there.
TEST_F(StagedDownloadTest, ADaemonsFileShorterThanItsAnswerSaidIsRefused) {
  auto file = home.writeCacheFile("f", std::string(100, 's'));
  struct Case {
    const char* what;
    std::int64_t arrived;
    std::optional<NSRange> range;
    bool staged;
  };
  // The file holds 100 bytes. A whole copy needs as many as "arrived" says, so 101 fails. With a
  // range only the range's end matters: 40 + 60 fits, 40 + 61 does not, and an "arrived" of 80
  // does not stop a range that ends at 100.
  const Case cases[] = {
      {"whole, as long as said", 100, std::nullopt, true},
      {"whole, shorter", 101, std::nullopt, false},
      {"a range within it", 200, NSRange{40, 60}, true},
      {"a range past its end", 200, NSRange{40, 61}, false},
      {"a range past what arrived", 80, NSRange{40, 60}, true},
      {"an empty range at the end", 200, NSRange{100, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.answer(answerLine({{"path", file.string()}, {"arrived", c.arrived}}));
    useProgress(100);
    // Left empty, it asks for the whole file.
    StagedRange range;
    if (c.range) range = [&c](std::int64_t) { return *c.range; };
    if (c.staged) {
      Staged staged = fetchStaged(NSFileProviderItemIdentifier("doc-1"), 0, 0, *progress, range);
      // Removed so that the check for an empty staging directory below holds for successful cases
      // too.
      std::filesystem::remove(staged.copy);
    } else {
      EXPECT_THAT(daemonErrorOf([&] {
                    fetchStaged(NSFileProviderItemIdentifier("doc-1"), 0, 0, *progress, range);
                  }),
                  IsDaemonError(kRefused, kShorterThanPromised));
    }
    EXPECT_THAT(staging.files(), IsEmpty());
  }
}

TEST_F(StagedDownloadTest, ACopyThatFailsLeavesNoStagingFile) {
  TempDir outside;
  auto secret = outside.write("secret", "secret");
  auto cache = home.path() / "Library" / "Caches" / "norvane";
  home.writeCacheFile("readable", "readable");
  std::filesystem::create_symlink(secret, cache / "escape");
  // A name that starts in the cache folder and climbs out of it.
  std::filesystem::path climbing = cache;
  const std::filesystem::path belowRoot = cache.relative_path();
  // One ".." for each folder below the root leads back to the root: a cache at /a/b would become
  // /a/b/../.. here.
  for ([[maybe_unused]] const auto& part : belowRoot) climbing /= "..";
  // Appending an absolute path would replace everything before it, so the root is taken off first.
  climbing /= secret.relative_path();
  struct Case {
    std::filesystem::path path;
    std::int64_t code;
  };
  // The last three lead to the same file outside the cache folder, named directly, through a link
  // and by climbing. A check of the path's leading text alone would let the last two through.
  const Case cases[] = {
      {cache / "missing", NSFileReadNoSuchFileError},
      {secret, NSFileReadNoPermissionError},
      {cache / "escape", NSFileReadNoPermissionError},
      {climbing, NSFileReadNoPermissionError},
  };
  for (const Case& c : cases) {
    // 6 is the length of "secret", so a file that is too short cannot be the reason for the
    // failure.
    daemon.answer(answerLine({{"path", c.path.string()}, {"arrived", 6}}));
    useProgress(100);
    EXPECT_THAT(platformErrorOf([&] { fetch(); }), ErrorIs(NSCocoaErrorDomain, c.code)) << c.path;
    EXPECT_EQ(progress->fileCompletedCount(), 1);
    EXPECT_THAT(staging.files(), IsEmpty()) << c.path;
  }
}

TEST_F(StagedDownloadTest, TheStreamEndingBeforeTheFinalAnswer) {
  struct Case {
    std::vector<testing::Step> steps;
    DaemonError::Kind kind;
    std::string message;
  };
  // An error or a non-object from the daemon is a refusal, with the daemon's own message where it
  // gave one. A connection that closes counts as unreachable, whether it ends between two lines or
  // in the middle of one.
  const Case cases[] = {
      {{Send{answerLine({{"arrived", 10}}) + R"({"error": "disk full"})"
                                             "\n"}},
       kRefused,
       "disk full"},
      {{Send{answerLine({{"arrived", 10}}) + "[]\n"}}, kRefused, "an answer that is not an object"},
      {{Send{answerLine({{"arrived", 10}})}, Close{}},
       kUnreachable,
       "the daemon closed the connection"},
      {{Send{answerLine({{"arrived", 10}}) + R"({"path": )"}, Close{}},
       kUnreachable,
       "the daemon closed the connection"},
  };
  for (const Case& c : cases) {
    daemon.script(c.steps);
    useProgress(100);
    // The recording spans the cases, and the check below expects this case's single count.
    seen.clear();
    EXPECT_THAT(daemonErrorOf([&] { fetch(); }), IsDaemonError(c.kind, c.message));
    EXPECT_THAT(counts(), ElementsAre(10));
    // No final answer came, so the file does not count as completed, unlike in a download that
    // fails while copying.
    EXPECT_EQ(progress->fileCompletedCount(), 0);
  }
  EXPECT_THAT(staging.files(), IsEmpty());
}

TEST_F(StagedDownloadTest, AnAnswerThatIsNotJSONEndsTheDownloadWithTheReadersError) {
  // The key has no quotes, so the line is not JSON; the parser's platform error comes through
  // instead of a DaemonError.
  daemon.answer(answerLine({{"arrived", 10}}) + "{arrived: 20}\n");
  EXPECT_THAT(platformErrorOf([&] { fetch(); }),
              ErrorIs(NSCocoaErrorDomain, NSPropertyListReadCorruptError));
}

TEST_F(StagedDownloadTest, ARequestThatCannotBeOpenedChangesNothing) {
  home.removeConfiguration();
  EXPECT_THAT(daemonErrorOf([&] { fetch(); }),
              IsDaemonError(kUnreachable, "the daemon is not running"));
  EXPECT_EQ(progress->fileCompletedCount(), 0);
  EXPECT_THAT(counts(), IsEmpty());
  progress->cancel();  // no handler to run
}

TEST_F(StagedDownloadTest, ACancelWhileTheDownloadWaitsBreaksTheConnection) {
  FakeClock clock({0});
  // The daemon reports some progress, then keeps the connection open until the client goes.
  daemon.script({Send{answerLine({{"arrived", 10}})}, AwaitClientClose{}});
  // Written by the download thread and read after join(), so it needs no lock.
  std::optional<DaemonError> failure;
  std::thread download([&] { failure = daemonErrorOf([&] { fetch(); }); });
  // The clock is read once at the start, after the handler is installed, and once for the
  // progress answer; then the download waits for the next answer.
  clock.waitForReadings(2);
  // Called from the test's thread while the other one is blocked reading; breaking the connection
  // wakes it, and it reports the same error as when the daemon closes.
  progress->cancel();
  download.join();
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, IsDaemonError(kUnreachable, "the daemon closed the connection"));
  EXPECT_TRUE(progress->isCancelled());
  EXPECT_THAT(staging.files(), IsEmpty());
}

TEST_F(StagedDownloadTest, ACancelBeforeTheDownloadStartsStillBreaksIt) {
  daemon.script({Send{answerLine({{"arrived", 10}})}, AwaitClientClose{}});
  // No download has installed a handler yet, so the cancel must still take effect once one does.
  // Were it lost, the fetch would wait for an answer while the daemon waits for the client to
  // close.
  progress->cancel();
  EXPECT_THAT(daemonErrorOf([&] { fetch(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
}

TEST_F(StagedDownloadTest, ACancelAfterTheDownloadChangesNothing) {
  auto file = home.writeCacheFile("f", "abc");
  daemon.answer(answerLine({{"path", file.string()}}));
  Staged staged = fetch();
  progress->cancel();
  EXPECT_EQ(readFile(staged.copy), "abc");
}

TEST_F(StagedDownloadTest, TwoDownloadsMakeTwoStagingFiles) {
  auto file = home.writeCacheFile("f", "same bytes");
  // One answer for each fetch, both naming the same daemon file, so the two copies can differ only
  // in their staging names.
  daemon.answer(answerLine({{"path", file.string()}}));
  daemon.answer(answerLine({{"path", file.string()}}));
  Staged first = fetch();
  Staged second = fetch();
  EXPECT_NE(first.copy, second.copy);
  EXPECT_THAT(staging.files(), ::testing::UnorderedElementsAre(first.copy, second.copy));
  EXPECT_EQ(readFile(first.copy), "same bytes");
  EXPECT_EQ(readFile(second.copy), "same bytes");
}

}  // namespace
}  // namespace NorvaneFiles
