/*
 * Runs whole and partial fetches of the extension against a scripted daemon and checks what the
 * completion handler, the progress object, the staging directory and the log receive. A fetch
 * first asks the daemon for the item, to learn its size, and then asks for the contents, so a test
 * queues its answers in that order before it starts the fetch. The handler runs on another thread
 * and hands its arguments over through a future. Waiting on that future also makes the progress
 * object's final state ready to check.
 */
#include <gmock/gmock.h>
#include <future>
#include <thread>

#include "extension/extension.h"
#include "range_cases.h"
#include "support/fake_clock.h"
#include "support/item_objects.h"
#include "support/log_recorder.h"
#include "support/matchers.h"
#include "support/scripted_daemon.h"
#include "support/staging_directory.h"

namespace NorvaneFiles {
namespace {

using testing::answerLine;
using testing::AwaitClientClose;
using testing::Close;
using ::testing::Contains;
using testing::daemonFileObject;
using ::testing::ElementsAre;
using testing::ErrorIs;
using testing::FakeClock;
using testing::Gate;
using ::testing::IsEmpty;
using testing::LogRecorder;
using testing::readFile;
using testing::ScriptedDaemon;
using testing::Send;
using testing::StagingDirectory;
using testing::TempDir;
using testing::TestHome;
using testing::WaitFor;

// What a completion handler received, and on which thread.
struct Completion {
  std::optional<NSURL> url;
  ItemPointer item;
  // No real fetch reports this range, so it marks a whole fetch, whose handler is given none. A
  // failed partial fetch reports {0, 0} instead.
  NSRange range{-1, -1};
  std::optional<NSFileProviderMaterializationFlags> flags;
  std::optional<NSError> error;
  std::thread::id thread;
};

// The progress object is there as soon as the fetch call returns, while the completion may still
// be on its way.
struct Started {
  std::shared_ptr<NSProgress> progress;
  std::future<Completion> completion;
};

class ContentFetchTest : public ::testing::Test {
 protected:
  // Starts a whole fetch and turns its handler into a future. The promise is shared because a
  // promise cannot be copied, and a lambda that held one by value could not be copied either.
  Started whole(const std::string& id) {
    auto done = std::make_shared<std::promise<Completion>>();
    // The future is taken before the fetch starts, since the handler may run on its own thread
    // before the call has returned.
    Started started{nullptr, done->get_future()};
    started.progress = extension.fetchContentsForItemWithIdentifier(
        NSFileProviderItemIdentifier(id), nullptr, NSFileProviderRequest{},
        [done](std::optional<NSURL> url, ItemPointer item, std::optional<NSError> error) {
          done->set_value({std::move(url), std::move(item), NSRange{-1, -1}, std::nullopt,
                           std::move(error), std::this_thread::get_id()});
        });
    return started;
  }
  // Like whole(), but it also keeps the delivered range and the flags that only this handler
  // receives. A promise takes one value, so a second call of the handler would throw.
  Started partial(const std::string& id, NSRange range, std::int64_t alignment) {
    auto done = std::make_shared<std::promise<Completion>>();
    Started started{nullptr, done->get_future()};
    started.progress = extension.fetchPartialContentsForItemWithIdentifier(
        NSFileProviderItemIdentifier(id), nullptr, NSFileProviderRequest{}, range, alignment,
        NSFileProviderFetchContentsOptions{},
        [done](std::optional<NSURL> url, ItemPointer item, NSRange delivered,
               NSFileProviderMaterializationFlags flags, std::optional<NSError> error) {
          done->set_value({std::move(url), std::move(item), delivered, flags, std::move(error),
                           std::this_thread::get_id()});
        });
    return started;
  }
  // The size answer for an item of `size` bytes, then a fetch stream that ends with the final
  // answer for the daemon's file.
  void serve(const std::string& id, std::int64_t size, json::object final) {
    daemon.answer(answerLine({{"item", daemonFileObject(id, size)}}));
    // The object was passed by value, so the path goes into this copy and callers list only the
    // other members, such as arrived.
    final["path"] = file.string();
    daemon.answer(answerLine(final));
  }

  // The order of these members matters: the daemon is built from home, and destruction runs
  // backwards, so the extension goes before the daemon, the staging directory and home that its
  // fetches use.
  TestHome home;
  ScriptedDaemon daemon{home};
  StagingDirectory staging;
  LogRecorder log;
  Extension extension{NSFileProviderDomain{"norvane", "Norvane"}};
  // The file that most scripted answers name. It holds 100 bytes whatever size the item claims,
  // which matters in the range tests.
  std::filesystem::path file = home.writeCacheFile("doc.part", std::string(100, 'x'));
};

TEST_F(ContentFetchTest, AWholeFetchStagesTheItemAndCompletesItsProgress) {
  const std::string bytes(2048, 'w');
  const auto wholeFile = home.writeCacheFile("doc-whole.part", bytes);
  daemon.answer(answerLine({{"item", daemonFileObject("doc-1", 2048)}}));
  // The progress line and the final answer go out together, as one stream for the second request.
  daemon.answer(answerLine({{"arrived", 1024}}) +
                answerLine({{"path", wholeFile.string()},
                            {"arrived", 2048},
                            {"item", daemonFileObject("doc-1", 2048)}}));
  Started started = whole("doc-1");
  // The size was asked on the calling thread, before the progress object came back.
  EXPECT_EQ(started.progress->totalUnitCount(), 2048);
  EXPECT_EQ(started.progress->kind(), NSProgressKindFile);
  Completion done = started.completion.get();

  EXPECT_EQ(done.error, std::nullopt);
  ASSERT_TRUE(done.url);
  // Exactly one file is staged and it is the one reported, so the service gets a file in the
  // staging directory and not the daemon's own cache file.
  EXPECT_THAT(staging.files(), ElementsAre(*done.url));
  EXPECT_EQ(readFile(*done.url), bytes);
  ASSERT_TRUE(done.item);
  EXPECT_EQ(done.item->itemIdentifier(), NSFileProviderItemIdentifier("doc-1"));
  EXPECT_NE(done.thread, std::this_thread::get_id());
  EXPECT_EQ(started.progress->completedUnitCount(), 2048);
  EXPECT_EQ(started.progress->fileCompletedCount(), 1);
  EXPECT_EQ(daemon.request(0).at("op"), "item");
  EXPECT_EQ(daemon.request(0).at("id"), "doc-1");
  // An end of 0 asks for the whole item: the size of 2048 learned before is used for the progress
  // total only.
  EXPECT_EQ(
      daemon.request(1),
      (json::object{{"op", "fetch"}, {"id", "doc-1"}, {"end", 0}, {"token", daemon.token()}}));
  EXPECT_THAT(log.lines(), ElementsAre("default fetch whole doc-1"));
}

// The failed size request is not reported. The total falls back to 1, the fetch goes ahead, and
// success completes that single unit.
TEST_F(ContentFetchTest, AWholeFetchWithoutASizeStillFetchesTheWholeItem) {
  daemon.answer(R"({"error": "no such item"})"
                "\n");
  daemon.answer(answerLine({{"path", file.string()}}));
  Started started = whole("doc-1");
  EXPECT_EQ(started.progress->totalUnitCount(), 1);
  Completion done = started.completion.get();
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(done.url);
  EXPECT_EQ(done.item, nullptr) << "the final answer has no item";
  EXPECT_EQ(daemon.request(1).at("end"), 0);
  EXPECT_EQ(started.progress->completedUnitCount(), 1);
}

// Without the configuration both requests fail, yet the log holds a single error line: the failed
// size request passes silently and the failed fetch is what gets reported.
TEST_F(ContentFetchTest, AWholeFetchWithNoDaemonReportsTheServerUnreachable) {
  home.removeConfiguration();
  Started started = whole("doc-1");
  EXPECT_EQ(started.progress->totalUnitCount(), 1);
  Completion done = started.completion.get();
  EXPECT_THAT(done.error, ErrorIs(NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable));
  EXPECT_EQ(done.url, std::nullopt);
  EXPECT_EQ(done.item, nullptr);
  EXPECT_THAT(log.lines(), ElementsAre("default fetch whole doc-1",
                                       "error daemon unreachable: the daemon is not running"));
}

// Failures of the download reach the service through the error translation: daemon failures
// translated, the file manager's and the JSON reader's errors unchanged.
TEST_F(ContentFetchTest, DownloadFailuresReachTheServiceTranslated) {
  TempDir outside;
  // This file exists, so the permission error in its case comes from where it lies, outside the
  // daemon's home, and not from its absence.
  auto secret = outside.write("secret", "secret");
  struct Case {
    std::vector<testing::Step> stream;
    std::string domain;
    std::int64_t code;
  };
  // Apart from the last, each stream sends a progress line first, so the failure strikes a
  // download that is already under way. In order: a refusal, a connection closed without a final
  // answer, a path that is not a string, a missing file, a file outside, broken JSON, and an item
  // that does not exist.
  const Case cases[] = {
      {{Send{answerLine({{"arrived", 10}}) + R"({"error": "disk full"})"
                                             "\n"}},
       NSCocoaErrorDomain,
       NSFileReadUnknownError},
      {{Send{answerLine({{"arrived", 10}})}, Close{}},
       NSFileProviderErrorDomain,
       NSFileProviderErrorServerUnreachable},
      {{Send{answerLine({{"arrived", 10}}) + R"({"path": 7})"
                                             "\n"}},
       NSCocoaErrorDomain,
       NSFileReadUnknownError},
      {{Send{answerLine({{"arrived", 10}}) + answerLine({{"path", (file.string() + ".gone")}})}},
       NSCocoaErrorDomain,
       NSFileReadNoSuchFileError},
      {{Send{answerLine({{"arrived", 10}}) + answerLine({{"path", secret.string()}})}},
       NSCocoaErrorDomain,
       NSFileReadNoPermissionError},
      {{Send{answerLine({{"arrived", 10}}) + "{]\n"}},
       NSCocoaErrorDomain,
       NSPropertyListReadCorruptError},
      {{Send{R"({"error": "no such item"})"
             "\n"}},
       NSFileProviderErrorDomain,
       NSFileProviderErrorNoSuchItem},
  };
  for (const Case& c : cases) {
    daemon.answer(answerLine({{"item", daemonFileObject("doc-1", 2048)}}));
    daemon.script(c.stream);
    Started started = whole("doc-1");
    Completion done = started.completion.get();
    EXPECT_THAT(done.error, ErrorIs(c.domain, c.code));
    EXPECT_EQ(done.url, std::nullopt);
    EXPECT_EQ(done.item, nullptr);
    EXPECT_LT(started.progress->completedUnitCount(), 2048)
        << "the total is reached on success only";
  }
  // Looked at after all the cases, so a file left behind by any of them would show.
  EXPECT_THAT(staging.files(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains("error daemon refused: disk full"));
  EXPECT_THAT(log.lines(), Contains("error daemon refused: no path for the file"));
  EXPECT_THAT(log.lines(), Contains("error daemon unreachable: the daemon closed the connection"));
}

TEST_F(ContentFetchTest, APartialFetchAsksForTheAlignedRangeAndReportsWhatItDelivered) {
  // Counts the daemon's requests across all the cases. Each case makes two, the item and then the
  // fetch.
  std::size_t index = 0;
  for (const testing::RangeCase& c : testing::rangeCases()) {
    serve("doc-1", c.size, {{"arrived", c.arrived}});
    Started started = partial("doc-1", c.requested, c.alignment);
    // The progress counts the bytes the caller asked for, not the wider aligned range, and a
    // length of 0 still gives one unit.
    const std::int64_t total = std::max<std::int64_t>(c.requested.length, 1);
    EXPECT_EQ(started.progress->totalUnitCount(), total);
    Completion done = started.completion.get();
    const std::string name = c.name;
    EXPECT_EQ(daemon.request(index++).at("op"), "item");
    const json::object fetch = daemon.request(index++);
    EXPECT_EQ(fetch.at("op"), "fetch");
    EXPECT_EQ(fetch.at("end"), c.end) << name;
    // Some cases describe items larger than the 100-byte file. What counts is the end of the bytes
    // to be staged, or what arrived if that is less.
    if (std::min(c.arrived, c.delivered.location + c.delivered.length) > 100) {
      // More arrived than the daemon's 100-byte file holds: not staged as if it were there.
      EXPECT_NE(done.error, std::nullopt) << name;
      EXPECT_EQ(done.url, std::nullopt) << name;
      // Both requests were already counted above, so index stays in step for the next case.
      continue;
    }
    EXPECT_EQ(done.error, std::nullopt) << name;
    EXPECT_EQ(done.range, c.delivered)
        << name << ": " << done.range.location << " +" << done.range.length;
    EXPECT_EQ(done.flags, NSFileProviderMaterializationFlags{});
    ASSERT_TRUE(done.url);
    // The daemon's file holds 100 bytes of 'x'; only the delivered ones are staged, at their
    // offsets (none when the range starts at the file's end).
    const auto from = static_cast<std::size_t>(done.range.location);
    // Bytes before the delivered range read as zeros. If 48 +16 is delivered, the staged file
    // holds 48 zero bytes followed by 16 of 'x'.
    const auto to = std::min<std::size_t>(from + static_cast<std::size_t>(done.range.length), 100);
    std::string expected;
    if (to > from) expected = std::string(from, '\0') + std::string(to - from, 'x');
    EXPECT_EQ(readFile(*done.url), expected) << name;
    // Success completes the total even when fewer bytes were delivered than asked for, as at the
    // end of a file.
    EXPECT_EQ(started.progress->completedUnitCount(), total);
    EXPECT_THAT(
        log.lines(),
        Contains("default fetch doc-1 range " + std::to_string(c.requested.location) + " +" +
                 std::to_string(c.requested.length) + " aligned " + std::to_string(c.alignment)));
  }
}

TEST_F(ContentFetchTest, APartialFetchCountsProgressFromTheAlignedStartUpToTheRequestedLength) {
  auto gate = std::make_shared<Gate>();
  // The size answer waits until the test observes the progress object.
  daemon.script({WaitFor{gate}, Send{answerLine({{"item", daemonFileObject("doc-1", 100)}})}});
  // The request 50 +10 widens to 48 up to 64. So 40 arrived counts as 0, being before the start,
  // 52 counts as 4, and 64 would count as 16 but is held at 10.
  daemon.answer(answerLine({{"arrived", 40}}) + answerLine({{"arrived", 52}}) +
                answerLine({{"arrived", 64}}) +
                answerLine({{"path", file.string()}, {"arrived", 64}}));
  Started started = partial("doc-1", {50, 10}, 16);
  // Set on the queue's thread only; the completion's future orders them before the reads.
  auto counts = std::make_shared<std::vector<std::int64_t>>();
  // Must be set before the gate opens, or the first counts could be missed.
  started.progress->setCompletedUnitCountObserver(
      [counts](std::int64_t completed) { counts->push_back(completed); });
  gate->open();
  Completion done = started.completion.get();
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(daemon.request(1).at("end"), 64);
  // From 48 on, at most the 10 bytes asked for; the completion then sets the total.
  EXPECT_THAT(*counts, ElementsAre(0, 4, 10, 10));
}

TEST_F(ContentFetchTest, APartialFetchOfAnItemWithoutASizeIsANonExistentItem) {
  struct Case {
    const char* what;
    std::string sizeAnswer;  // empty: no daemon
  };
  // The case without a daemon comes last because removing the configuration is not undone.
  const Case cases[] = {
      {"a folder", answerLine({{"item", {{"id", "f"}, {"parent", "root"}, {"name", "f"}}}})},
      {"a refusal", R"({"error": "no such item"})"
                    "\n"},
      {"no daemon", ""},
  };
  for (const Case& c : cases) {
    if (c.sizeAnswer.empty()) {
      home.removeConfiguration();
    } else {
      daemon.answer(c.sizeAnswer);
    }
    // Connections add up over the cases, so each is measured from here: one for the size where a
    // daemon answers, none without it, and no second one for a fetch.
    const std::size_t before = daemon.connectionCount();
    Completion done = partial("f", {0, 10}, 4).completion.get();
    EXPECT_THAT(done.error, ErrorIs(NSFileProviderErrorDomain, NSFileProviderErrorNoSuchItem))
        << c.what;
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->userInfo.at(NSFileProviderErrorNonExistentItemIdentifierKey), "f");
    EXPECT_EQ(done.url, std::nullopt);
    EXPECT_EQ(done.item, nullptr);
    EXPECT_EQ(done.range, (NSRange{0, 0}));
    EXPECT_EQ(done.flags, NSFileProviderMaterializationFlags{});
    EXPECT_EQ(daemon.connectionCount(), before + (c.sizeAnswer.empty() ? 0 : 1))
        << "nothing is fetched";
  }
}

// The range is refused before the size is asked, so no connection is made. A length of -10 still
// gives a total of 1.
TEST_F(ContentFetchTest, APartialFetchOfANegativeRangeAsksTheDaemonNothing) {
  for (NSRange range : {NSRange{-1, 10}, NSRange{0, -10}}) {
    Started started = partial("doc-1", range, 16);
    EXPECT_EQ(started.progress->totalUnitCount(), std::max<std::int64_t>(range.length, 1));
    Completion done = started.completion.get();
    EXPECT_THAT(done.error, ErrorIs(NSPOSIXErrorDomain, EINVAL));
    EXPECT_EQ(done.range, (NSRange{0, 0}));
  }
  EXPECT_EQ(daemon.connectionCount(), 0u);
}

// The gate stays closed until the total has been read, so a call that waited for the daemon's
// answer would hang here. An alignment of 0 is accepted, and the 512 bytes asked for shrink to the
// item's 100.
TEST_F(ContentFetchTest, ThePartialProgressObjectComesBackBeforeTheDaemonAnswers) {
  auto gate = std::make_shared<Gate>();
  daemon.script({WaitFor{gate}, Send{answerLine({{"item", daemonFileObject("doc-1", 100)}})}});
  daemon.answer(answerLine({{"path", file.string()}, {"arrived", 100}}));
  Started started = partial("doc-1", {0, 512}, 0);
  EXPECT_EQ(started.progress->totalUnitCount(), 512);
  gate->open();
  Completion done = started.completion.get();
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.range, (NSRange{0, 100}));
}

// The user cancels the progress object while the download waits for the daemon: whichever
// error the download then ends with, the service hears of the user's cancellation.
TEST_F(ContentFetchTest, ACancelledFetchReportsTheUsersCancellation) {
  for (bool ranged : {false, true}) {
    // A new clock for each round, so that the count of readings starts again from zero.
    FakeClock clock({0});
    daemon.answer(answerLine({{"item", daemonFileObject("doc-1", 100)}}));
    // The daemon sends nothing more and waits for the client to hang up, so the fetch can end only
    // if the cancellation reaches the waiting download.
    daemon.script({Send{answerLine({{"arrived", 10}})}, AwaitClientClose{}});
    Started started = ranged ? partial("doc-1", {0, 100}, 16) : whole("doc-1");
    // Without this wait the cancel could come before the first progress answer, and the completed
    // count checked below might not be 10 yet.
    clock.waitForReadings(2);  // the start, then the first progress answer
    started.progress->cancel();
    Completion done = started.completion.get();
    EXPECT_EQ(done.error, (NSError{NSCocoaErrorDomain, NSUserCancelledError, {}})) << ranged;
    EXPECT_EQ(done.url, std::nullopt);
    EXPECT_EQ(done.item, nullptr);
    if (ranged) {
      EXPECT_EQ(done.range, (NSRange{0, 0}));
    }
    // The count stays where the download stopped, since only success sets it to the total.
    EXPECT_EQ(started.progress->completedUnitCount(), 10);
    EXPECT_TRUE(started.progress->isCancelled());
  }
  EXPECT_THAT(staging.files(), IsEmpty());
}

// Without the cancel, a folder would give the error for a non-existent item, as in the test of
// items without a size. The gate makes certain that the cancel comes before that failure.
TEST_F(ContentFetchTest, ACancelBeforeAnyFailureTurnsThatFailureIntoTheUsersCancellation) {
  auto gate = std::make_shared<Gate>();
  // The size answer (a folder: no size) comes only once the progress object was cancelled.
  daemon.script({WaitFor{gate},
                 Send{answerLine({{"item", {{"id", "f"}, {"parent", "root"}, {"name", "f"}}}})}});
  Started started = partial("f", {0, 10}, 0);
  started.progress->cancel();
  gate->open();
  EXPECT_EQ(started.completion.get().error,
            (NSError{NSCocoaErrorDomain, NSUserCancelledError, {}}));
}

}  // namespace
}  // namespace NorvaneFiles
