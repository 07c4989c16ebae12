// The daemon in this process, over real sockets on 127.0.0.1, with a temporary home and origin.
#include "daemon.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "support/file_facts.h"
#include "support/patterned.h"
#include "support/raw_client.h"
#include "support/rewrite_in_place.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::exchangeAnswers;
using NorvaneFiles::testing::exchangeLines;
using NorvaneFiles::testing::inodeOf;
using NorvaneFiles::testing::patterned;
using NorvaneFiles::testing::RawConnection;
using NorvaneFiles::testing::readFile;
using NorvaneFiles::testing::rewriteKeepingSizeAndTimes;
using NorvaneFiles::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Only the permission, set-id and sticky bits are kept, so a result compares directly with a
// literal such as 0600u. It looks at a symbolic link itself, not at its target. A failed lstat is
// recorded as a test failure and gives 0, because the struct starts zeroed.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A leading dot is what marks a file as temporary to these tests. Only the folder's own entries
// are looked at, not those of subfolders, and the iterator throws if the folder does not exist, so
// a vanished folder cannot pass for a tidy one.
std::vector<std::string> temporaryFilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

// Options not named here keep their defaults, and start() fills in the origin. The rate sets how
// long a fetch lasts: at 1000 bytes per second the 300,000 bytes of big.bin take about five
// minutes, so a test can count on that fetch still running.
DaemonOptions throttled(std::int64_t bytesPerSecond, std::size_t maxConnections = 64) {
  DaemonOptions options;
  options.bytesPerSecond = bytesPerSecond;
  options.maxConnections = maxConnections;
  return options;
}

// Takes the pointer that if_contains() gives, which is null for a missing key. A missing or
// wrongly typed value becomes a marker text, so the comparison that uses it fails with something
// readable instead of a null dereference.
std::string text(const json::value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : "<not a string>";
}

class DaemonTest : public ::testing::Test {
 protected:
  // Tests rely on these sizes: a.txt and docs/b.md hold 5 bytes, docs/deeper/c.txt 7 and big.bin
  // 300,000. Changing them changes the expected sizes and cache bounds further down.
  DaemonTest() {
    origin.write("a.txt", "alpha");
    origin.write("docs/b.md", "bravo");
    origin.write("docs/deeper/c.txt", "charlie");
    origin.write("big.bin", patterned(300'000));
  }
  // An ASSERT that leaves a test early skips its own stop(), and destroying a std::thread that is
  // still joinable ends the process. After a test that has already stopped the daemon this does
  // nothing.
  ~DaemonTest() override { stop(); }

  // The configuration file is written and the port known once the constructor returns, so requests
  // can be sent without waiting for the thread to reach run(). An origin set by the caller is
  // overwritten. A second start() needs a stop() before it, since assigning to a running `serving`
  // would terminate the process.
  Daemon& start(DaemonOptions options = {}) {
    options.origin = origin.path();
    daemon = std::make_unique<Daemon>(options, home.path());
    serving = std::thread([this] { daemon->run(); });
    return *daemon;
  }
  // The order matters: stop() makes run() return, join() waits for that, and only then may the
  // object that run() works on be destroyed. Afterwards `daemon` is null, so a test that needs one
  // of its paths later takes a copy first. The null check makes repeated calls harmless.
  void stop() {
    if (!daemon) return;
    daemon->stop();
    serving.join();
    daemon.reset();
  }

  // Read from disk on every call, so after another daemon has started under the same home this
  // gives that daemon's port and token, not those of `daemon`. A missing file or key surfaces as
  // an exception or a parse failure, not as an empty result.
  json::object configuration() const {
    return NorvaneFiles::parseJSON(readFile(daemon->configurationPath())).as_object();
  }
  std::string token() const { return std::string(configuration().at("token").as_string()); }

  // Gives all the answers of one exchange in the order they came: one for a lookup, several for a
  // fetch that reports progress. The token is read afresh for each request.
  std::vector<json::object> ask(json::object request) {
    return exchangeAnswers(daemon->port(), std::move(request), token());
  }
  // Sends a fetch of the origin's file `name` up to `end` on a connection of the test's own.
  void sendFetch(RawConnection& connection, const std::string& name, std::int64_t end) {
    // An item's id is its inode number in text form, and the line feed is what completes the
    // request. The call returns without reading anything, so the caller decides how many answers
    // to take and how long to hold the connection.
    connection.send(NorvaneFiles::writeJSON(json::object{{"op", "fetch"},
                                                         {"id", inodeOf(origin.path() / name)},
                                                         {"end", end},
                                                         {"token", token()}}) +
                    "\n");
  }
  // The one answer to a request that has exactly one.
  json::object askOne(json::object request) {
    auto answers = ask(std::move(request));
    // ASSERT cannot be used in a function that returns a value, so a wrong count is only recorded
    // here. The check for emptiness below then keeps front() off an empty vector.
    EXPECT_THAT(answers, SizeIs(1));
    return answers.empty() ? json::object{} : answers.front();
  }

  // Fetches and checks the stream: progress counts that grow, then a final answer whose file
  // holds the origin's bytes over what was asked for. Gives the final answer.
  json::object fetchAndCheck(const std::string& name, std::int64_t end) {
    // The origin is read before the fetch and compared after it, so the file must not change while
    // this runs.
    std::string bytes = readFile(origin.path() / name);
    auto answers = ask({{"op", "fetch"}, {"id", inodeOf(origin.path() / name)}, {"end", end}});
    EXPECT_FALSE(answers.empty());
    if (answers.empty()) return {};
    std::int64_t last = 0;
    // The last answer is left out because it is the final one. Writing i + 1 < size instead of i <
    // size - 1 avoids unsigned wrap-around.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
      std::int64_t arrived = answers[i].at("arrived").as_int64();
      EXPECT_GE(arrived, last);
      last = arrived;
    }
    const json::object& final = answers.back();
    // An end of 0 stands for the whole file, and an end past the file is clipped: for the 300,000
    // bytes of big.bin, 0 and 1,000,000 both want 300,000, while 4096 wants 4096.
    std::int64_t wanted = end == 0 ? static_cast<std::int64_t>(bytes.size())
                                   : std::min<std::int64_t>(end, bytes.size());
    std::int64_t arrived = final.at("arrived").as_int64();
    // Exactly what was asked for, clipped to the file: a copy that holds more is not offered.
    EXPECT_EQ(arrived, wanted);
    EXPECT_GE(arrived, last);
    // A missing path turns into the marker text of text(), whose parent is not the cache folder,
    // so the next check catches it.
    std::filesystem::path path = text(final.if_contains("path"));
    EXPECT_EQ(path.parent_path(), daemon->cachePath());
    std::string copy = readFile(path);
    // The copy may be longer than what was announced: a fetch up to 10 can be answered from a
    // whole copy of 300,000 bytes. Hence only the first `arrived` bytes are compared, and with
    // EXPECT_TRUE, which does not print both contents on a mismatch.
    EXPECT_GE(copy.size(), static_cast<std::size_t>(arrived));
    EXPECT_TRUE(copy.substr(0, arrived) == bytes.substr(0, arrived)) << name << " end " << end;
    // The item describes the origin's file, so its size is the full one even when only a part was
    // fetched.
    EXPECT_EQ(final.at("item").as_object().at("size").as_int64(),
              static_cast<std::int64_t>(bytes.size()));
    return final;
  }

  // Both folders are declared before the daemon and so are destroyed after it. They have to
  // outlive it, since it serves from one and keeps its files under the other.
  TempDir home;
  TempDir origin;
  std::unique_ptr<Daemon> daemon;
  std::thread serving;
};

TEST_F(DaemonTest, WritesAPrivateConfigurationFileAndRemovesItWhenItStops) {
  start();
  // `auto` makes a copy of the path, which is still usable after stop() has destroyed the daemon.
  auto path = daemon->configurationPath();
  EXPECT_EQ(path, home.path() / "Library/Application Support/norvane/files.json");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(daemon->cachePath()), 0700u);
  json::object content = configuration();
  EXPECT_EQ(content.at("port").as_int64(), daemon->port());
  EXPECT_THAT(std::string(content.at("token").as_string()),
              ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Nothing with a leading dot may lie beside the finished file, so a write that goes through a
  // temporary name has to have cleaned up after itself.
  EXPECT_THAT(temporaryFilesIn(path.parent_path()), ::testing::IsEmpty());
  stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DaemonTest, LeavesAConfigurationFileThatAnotherDaemonWrote) {
  start();
  // Has to be read before `second` exists, because both daemons use the same file and the second
  // one overwrites it.
  std::string firstToken = token();
  DaemonOptions options;
  options.origin = origin.path();
  // Constructed but not run: writing the configuration is part of construction, and that is all
  // this test needs from it.
  Daemon second(options, home.path());
  std::string secondToken = token();
  EXPECT_NE(secondToken, firstToken);
  // The state is the first one's alone.
  EXPECT_TRUE(daemon->keepsState());
  EXPECT_FALSE(second.keepsState());
  // Stops the first daemon only. It has to recognise that the file no longer carries its own token
  // and leave it, or clients of the second could not find their daemon.
  stop();
  EXPECT_EQ(std::string(NorvaneFiles::parseJSON(readFile(second.configurationPath()))
                            .as_object()
                            .at("token")
                            .as_string()),
            secondToken);
}

TEST_F(DaemonTest, RefusesWhatItCannotAnswerWithOneErrorLine) {
  start();
  std::string file = inodeOf(origin.path() / "a.txt");
  std::string folder = inodeOf(origin.path() / "docs");
  // Takes the request by value, so the token goes into a copy. The cases that use it get past the
  // token check and reach the error that lies behind it.
  auto withToken = [&](json::object request) {
    request["token"] = token();
    return NorvaneFiles::writeJSON(request) + "\n";
  };
  struct Case {
    std::string line;
    const char* error;
  };
  // The first length case is kMaxRequestLength - 2 spaces plus the two bytes of {}, exactly the
  // limit without the line feed. It is parsed and fails only for want of a token, which shows that
  // it was read whole. One space more makes limit + 1. The token is judged before the op, and an
  // anchor of the wrong type counts as expired, not as malformed.
  const Case cases[] = {
      {"not json\n", "malformed request"},
      {"[1]\n", "malformed request"},
      {"\n", "malformed request"},
      // The longest line is read whole; one byte more is refused, also without a line feed.
      {std::string(kMaxRequestLength - 2, ' ') + "{}\n", "wrong token"},
      {std::string(kMaxRequestLength - 1, ' ') + "{}\n", "request too long"},
      {std::string(kMaxRequestLength + 1, '{'), "request too long"},
      {R"({"op":"item","id":"root"})"
       "\n",
       "wrong token"},
      {R"({"op":"item","id":"root","token":"guess"})"
       "\n",
       "wrong token"},
      {R"({"op":"item","id":"root","token":7})"
       "\n",
       "wrong token"},
      {withToken({{"id", "root"}}), "malformed request"},
      {withToken({{"op", 5}}), "malformed request"},
      {withToken({{"op", "frobnicate"}}), "unknown op"},
      {withToken({{"op", "item"}}), "malformed request"},
      {withToken({{"op", "item"}, {"id", "12345678901"}}), "no such item"},
      {withToken({{"op", "list"}, {"id", file}}), "not a folder"},
      {withToken({{"op", "list"}, {"id", "nope"}}), "no such item"},
      {withToken({{"op", "fetch"}, {"id", folder}, {"end", 0}}), "not a file"},
      {withToken({{"op", "fetch"}, {"id", file}, {"end", -1}}), "malformed request"},
      {withToken({{"op", "fetch"}, {"id", file}, {"end", 1.5}}), "malformed request"},
      {withToken({{"op", "fetch"}, {"id", "nope"}, {"end", 0}}), "no such item"},
      {withToken({{"op", "changes"}, {"anchor", "elsewhere:0"}}), "expired"},
      {withToken({{"op", "changes"}, {"anchor", 3}}), "expired"},
  };
  for (const Case& c : cases) {
    std::string expected = NorvaneFiles::writeJSON(json::object{{"error", c.error}});
    // ElementsAre with one element also rules out a second line after the error. The failure
    // message is cut to 80 characters because some cases are as long as the request limit.
    EXPECT_THAT(exchangeLines(daemon->port(), c.line), ElementsAre(expected))
        << c.line.substr(0, 80);
  }
}

TEST_F(DaemonTest, AnswersLookupsAndListings) {
  start();
  auto names = [](const json::object& answer) {
    std::vector<std::string> found;
    for (const auto& item : answer.at("items").as_array()) {
      found.push_back(std::string(item.as_object().at("name").as_string()));
    }
    return found;
  };
  json::object root = askOne({{"op", "item"}, {"id", "root"}}).at("item").as_object();
  EXPECT_EQ(root.at("id"), "root");
  // The root is its own parent, so a client that walks upwards has to stop at the id "root" and
  // not wait for a missing parent.
  EXPECT_EQ(root.at("parent"), "root");
  // Only files have a size. The test of changes further down tells files from folders by this.
  EXPECT_FALSE(root.contains("size"));
  EXPECT_TRUE(root.at("created").is_number());

  json::object file =
      askOne({{"op", "item"}, {"id", inodeOf(origin.path() / "docs/b.md")}}).at("item").as_object();
  EXPECT_EQ(file.at("name"), "b.md");
  EXPECT_EQ(text(file.if_contains("parent")), inodeOf(origin.path() / "docs"));
  EXPECT_EQ(file.at("size"), 5);

  // A folder's listing is checked in name order and holds direct children only: docs appears, but
  // not what is in it.
  EXPECT_THAT(names(askOne({{"op", "list"}, {"id", "root"}})),
              ElementsAre("a.txt", "big.bin", "docs"));
  EXPECT_THAT(names(askOne({{"op", "list"}, {"id", inodeOf(origin.path() / "docs")}})),
              ElementsAre("b.md", "deeper"));
  // The id "all" gives everything below the root at any depth, files and folders, without the root
  // itself. The order is deliberately left open.
  EXPECT_THAT(
      names(askOne({{"op", "list"}, {"id", "all"}})),
      ::testing::UnorderedElementsAre("a.txt", "big.bin", "docs", "b.md", "deeper", "c.txt"));
}

TEST_F(DaemonTest, FetchGathersTheWantedBytesIntoTheCache) {
  start();
  // The ends cover the whole file, one byte, a part, one byte short of the end, the exact end and
  // beyond it. Since 0 comes first, a whole copy already exists when the shorter ends are asked
  // for.
  for (std::int64_t end : {0, 1, 4096, 299'999, 300'000, 1'000'000}) {
    json::object final = fetchAndCheck("big.bin", end);
    EXPECT_EQ(text(final.at("item").as_object().if_contains("id")),
              inodeOf(origin.path() / "big.bin"));
  }
  fetchAndCheck("a.txt", 0);
  origin.write("empty", "");
  // An empty file still gets a final answer with a path to a copy that can be read, with 0 bytes
  // arrived. Here end 0 and a wanted length of 0 coincide.
  EXPECT_EQ(fetchAndCheck("empty", 0).at("arrived"), 0);
  EXPECT_THAT(temporaryFilesIn(daemon->cachePath()), ::testing::IsEmpty());
}

TEST_F(DaemonTest, FetchAnswersFromTheCopyOfTheSameVersionWithTheBytesAskedFor) {
  start();
  json::object first = fetchAndCheck("big.bin", 0);
  std::filesystem::path path = text(first.if_contains("path"));
  // A copy written anew under a temporary name and renamed into place would keep the path but get
  // another inode, so the inode is compared as well as the path.
  std::string inode = inodeOf(path);
  json::object again = fetchAndCheck("big.bin", 0);
  json::object part = fetchAndCheck("big.bin", 10);
  EXPECT_EQ(again.at("arrived"), 300'000);
  // No more than was asked for, though the copy holds more.
  EXPECT_EQ(part.at("arrived"), 10);
  for (const json::object& answer : {again, part}) {
    EXPECT_EQ(text(answer.if_contains("path")), path.string());
  }
  EXPECT_EQ(inodeOf(path), inode) << "the copy was written again";

  // A new version of the file is copied afresh.
  origin.write("big.bin", patterned(1000) + "changed");
  json::object changed = fetchAndCheck("big.bin", 0);
  // The name of a copy depends on the version of the file, so changed content leads to a different
  // path. The new length is 1000 patterned bytes plus the 7 of "changed".
  EXPECT_NE(text(changed.if_contains("path")), path.string());
  EXPECT_EQ(changed.at("arrived"), 1007);
}

// The origin files that the cache folder holds copies of, by name, sorted.
std::vector<std::string> cachedFiles(const std::filesystem::path& cache,
                                     const std::filesystem::path& origin,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> held;
  for (const auto& item : std::filesystem::directory_iterator(cache)) {
    std::string copy = item.path().filename().string();
    for (const std::string& name : names) {
      // A copy's name starts with the inode of its origin file and a dash. The dash keeps inode 12
      // from matching a copy of inode 123. Two copies of one file would list its name twice, so an
      // exact match on the result also proves that there is one copy per file.
      if (copy.starts_with(inodeOf(origin / name) + "-")) held.push_back(name);
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

TEST_F(DaemonTest, ANewVersionsCopyReplacesTheOlderVersionsCopy) {
  start();
  std::filesystem::path first = text(fetchAndCheck("a.txt", 0).if_contains("path"));
  std::filesystem::path part = text(fetchAndCheck("a.txt", 2).if_contains("path"));
  std::filesystem::path other = text(fetchAndCheck("docs/b.md", 0).if_contains("path"));
  ASSERT_EQ(part, first) << "the whole copy serves a part";

  origin.write("a.txt", "alpha, changed");
  // The part is asked for before the whole this time, so the copy of 3 bytes has to be completed
  // under the same name when the full file is wanted.
  std::filesystem::path second = text(fetchAndCheck("a.txt", 3).if_contains("path"));
  std::filesystem::path whole = text(fetchAndCheck("a.txt", 0).if_contains("path"));
  EXPECT_FALSE(std::filesystem::exists(first)) << "the older version's copy stayed";
  EXPECT_NE(second, first);
  EXPECT_EQ(second, whole) << "one copy per version";
  for (const auto& kept : {whole, other}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_THAT(cachedFiles(daemon->cachePath(), origin.path(), {"a.txt", "docs/b.md"}),
              ElementsAre("a.txt", "docs/b.md"));
}

TEST_F(DaemonTest, TheCacheKeepsTheMostRecentlyUsedCopiesWithinItsBound) {
  const std::vector<std::string> names = {"f1", "f2", "f3", "f4"};
  for (const std::string& name : names) origin.write(name, name + "-45678");  // 8 bytes each
  DaemonOptions options;
  // Room for exactly three of the 8-byte copies, so the bound itself is still allowed and a fourth
  // copy forces one out.
  options.cacheMaxBytes = 24;
  start(options);
  struct Step {
    const char* fetched;
    std::vector<std::string> held;  // after the fetch
  };
  // From least to most recently used, the order after the fourth step is f2, f3, f1. Fetching f4
  // drops f2 and leaves f3, f1, f4; f2 then drops f3; f4 is only moved to the end, giving f1, f2,
  // f4; and f3 drops f1. `held` is sorted by name, as cachedFiles() gives it, not by use.
  const Step steps[] = {
      {"f1", {"f1"}},
      {"f2", {"f1", "f2"}},
      {"f3", {"f1", "f2", "f3"}},  // exactly the bound
      {"f1", {"f1", "f2", "f3"}},  // used again: now the most recent
      {"f4", {"f1", "f3", "f4"}},  // f2 was the least recently used
      {"f2", {"f1", "f2", "f4"}},
      {"f4", {"f1", "f2", "f4"}},
      {"f3", {"f2", "f3", "f4"}},
  };
  for (const Step& step : steps) {
    fetchAndCheck(step.fetched, 0);
    EXPECT_THAT(cachedFiles(daemon->cachePath(), origin.path(), names),
                ::testing::ContainerEq(step.held))
        << "after fetching " << step.fetched;
  }
}

TEST_F(DaemonTest, ACopyLargerThanTheBoundStaysForTheFetchThatMadeIt) {
  DaemonOptions options;
  // Smaller than any copy made here, so a strict bound would delete the 5 bytes of a.txt before
  // the client could open them.
  options.cacheMaxBytes = 1;
  start(options);
  // fetchAndCheck reads the copy after the answer came.
  fetchAndCheck("a.txt", 0);
  EXPECT_THAT(cachedFiles(daemon->cachePath(), origin.path(), {"a.txt", "docs/b.md"}),
              ElementsAre("a.txt"));
  // The exception lasts only until another file is fetched: the copy of b.md stays for its own
  // fetch, and that of a.txt goes.
  fetchAndCheck("docs/b.md", 0);
  EXPECT_THAT(cachedFiles(daemon->cachePath(), origin.path(), {"a.txt", "docs/b.md"}),
              ElementsAre("docs/b.md"));
}

TEST_F(DaemonTest, ACopyNamedToAClientStaysWholeUntilTheClientCloses) {
  // The client reads the copy after the final answer: until it closes, neither the bound nor
  // another fetch of the same version may take away or shorten what it was promised.
  origin.write("f1", patterned(20'000));
  origin.write("f2", patterned(20'000, 7));
  DaemonOptions options;
  options.cacheMaxBytes = 30'000;  // f1 and f2 together do not fit
  start(options);
  RawConnection holder(daemon->port());
  sendFetch(holder, "f1", 0);
  std::optional<json::object> final;
  // Progress answers are skipped until the one with a path. The loop then leaves the connection
  // open, which is what keeps the copy in use. If the daemon closes first, `final` stays empty and
  // the ASSERT below reports it.
  while (auto answer = holder.readAnswer()) {
    if (answer->contains("path")) {
      final = std::move(answer);
      break;
    }
  }
  ASSERT_TRUE(final);
  const std::filesystem::path promised = text(final->if_contains("path"));

  fetchAndCheck("f2", 0);  // over the bound, with f1's copy in use
  // Asks on another connection for only 1000 of the 20,000 bytes. Answering this by cutting the
  // existing copy down would break the promise made to `holder`.
  fetchAndCheck("f1", 1000);
  EXPECT_TRUE(readFile(promised) == patterned(20'000)) << "the promised copy changed";

  // Once the client has closed, the copy is the folder's to trim again.
  holder.close();
  fetchAndCheck("f2", 0);
  // Only f2 is required here. Whether the copy of f1 is already gone is left open.
  EXPECT_THAT(cachedFiles(daemon->cachePath(), origin.path(), {"f1", "f2"}),
              ::testing::Contains("f2"));
}

TEST_F(DaemonTest, CopiesLeftByAnEarlierRunCountTowardsTheBoundOldestFirst) {
  const std::vector<std::string> names = {"a.txt", "docs/b.md", "docs/deeper/c.txt"};
  start();
  for (const std::string& name : names) fetchAndCheck(name, 0);
  std::filesystem::path cache = daemon->cachePath();
  // The copies stay in the cache folder when the daemon stops, and the next start() uses the same
  // home, so it finds them again.
  stop();
  // b.md's copy was used longest ago, then c.txt's, then a.txt's.
  const std::pair<std::string, time_t> used[] = {
      {"docs/b.md", 1000}, {"docs/deeper/c.txt", 2000}, {"a.txt", 3000}};
  for (const auto& item : std::filesystem::directory_iterator(cache)) {
    for (const auto& [name, when] : used) {
      if (!item.path().filename().string().starts_with(inodeOf(origin.path() / name) + "-")) {
        continue;
      }
      // Access and modification time are both set, to whole seconds far in the past. A new daemon
      // has no memory of earlier fetches, so the order of use has to come from the files
      // themselves.
      const timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, item.path().c_str(), times, 0), 0);
    }
  }
  DaemonOptions options;
  options.cacheMaxBytes = 13;  // a.txt (5) and c.txt (7) fit; b.md (5) makes 17
  start(options);
  // No fetch has been made since the start, so the trimming happens as the daemon comes up. From
  // 17 bytes, removing the oldest copy, b.md with 5, leaves 12, which is within 13.
  EXPECT_THAT(cachedFiles(cache, origin.path(), names), ElementsAre("a.txt", "docs/deeper/c.txt"));
}

TEST_F(DaemonTest, ConcurrentFetchesOfOneFileNeverCorruptEachOther) {
  // Slow enough that the copies overlap.
  start(throttled(2'000'000));
  // Whole and partial fetches are mixed, so some clients want less than a copy in progress will
  // hold and others more. At 2,000,000 bytes per second the whole file takes about 0.15 seconds.
  const std::int64_t ends[] = {0, 150'000, 0, 1000, 0, 299'000};
  std::vector<std::thread> fetches;
  for (std::int64_t end : ends)
    fetches.emplace_back([this, end] { fetchAndCheck("big.bin", end); });
  // All fetches have to be over before the folder is checked, since a running one may rightly have
  // a temporary file there.
  for (auto& fetch : fetches) fetch.join();
  EXPECT_THAT(temporaryFilesIn(daemon->cachePath()), ::testing::IsEmpty());
}

TEST_F(DaemonTest, ALookupIsAnsweredWhileAThrottledFetchRuns) {
  start(throttled(1000));
  RawConnection fetch(daemon->port());
  sendFetch(fetch, "big.bin", 0);
  // Waiting for the first progress answer makes sure that the copy has begun before the lookup is
  // sent.
  auto progress = fetch.readAnswer();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->at("arrived"), 100);  // a tenth of a second's worth
  EXPECT_EQ(askOne({{"op", "item"}, {"id", "root"}}).at("item").as_object().at("id"), "root");
}

TEST_F(DaemonTest, ConnectionsBeyondTheBoundAreRefusedAndAClientThatLeavesFreesItsSlot) {
  // One slot in all, and a rate at which the fetch of big.bin holds it for as long as the test
  // needs.
  start(throttled(1000, 1));
  auto busy = std::make_unique<RawConnection>(daemon->port());
  busy->send(NorvaneFiles::writeJSON(json::object{{"op", "fetch"},
                                                  {"id", inodeOf(origin.path() / "big.bin")},
                                                  {"end", 0},
                                                  {"token", token()}}) +
             "\n");
  // Without this wait the next request could reach the daemon first and take the only slot.
  ASSERT_TRUE(busy->readAnswer());  // the copy is under way
  EXPECT_THAT(ask({{"op", "anchor"}}),
              ElementsAre(json::object{{"error", "too many connections"}}));

  busy.reset();  // the client goes away mid-fetch
  // The slot frees once the fetch has seen its client go; each try is one full exchange.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<json::object> answer;
  // Repeats while the single answer is an error, for at most 20 seconds. Any other outcome, an
  // empty one included, ends the loop and is judged by the checks below.
  do {
    answer = ask({{"op", "anchor"}});
  } while (answer.size() == 1 && answer[0].contains("error") &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_THAT(answer, SizeIs(1));
  EXPECT_TRUE(answer[0].contains("anchor")) << NorvaneFiles::writeJSON(answer[0]);
  // The abandoned copy left nothing behind.
  EXPECT_THAT(temporaryFilesIn(daemon->cachePath()), ::testing::IsEmpty());
}

TEST_F(DaemonTest, IdleAndTricklingClientsLoseTheirSlotsAndOthersAreServed) {
  DaemonOptions options;
  // Equal to the number of entries in `sent`, so the idle clients fill the daemon completely.
  options.maxConnections = 4;
  options.firstRequestTimeout = std::chrono::milliseconds(200);
  start(options);
  // Every slot taken: clients that send nothing, or some of a request and then nothing more.
  const std::string sent[] = {"", "", "{\"op\":", std::string(1000, ' ')};
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (const std::string& bytes : sent) {
    idle.push_back(std::make_unique<RawConnection>(daemon->port()));
    if (!bytes.empty()) idle.back()->send(bytes);
  }
  for (std::size_t i = 0; i < idle.size(); ++i) {
    // No result means the connection was still open after 10 seconds, far beyond the timeout of
    // 200 milliseconds. The lines have to be empty: a client that runs out of time is closed
    // without an error line.
    auto lines = idle[i]->readUntilClosed(std::chrono::seconds(10));
    ASSERT_TRUE(lines) << "idle client " << i << " still holds its slot";
    EXPECT_THAT(*lines, ::testing::IsEmpty()) << "idle client " << i;
  }
  EXPECT_EQ(askOne({{"op", "item"}, {"id", "root"}}).at("item").as_object().at("id"), "root");
}

TEST_F(DaemonTest, SilentAndSlowConnectionsNeverKeepAClientWithTheTokenOut) {
  constexpr std::size_t kSlots = 8;
  start(throttled(1000, kSlots));
  // An established client: a fetch under way keeps its slot throughout.
  RawConnection fetch(daemon->port());
  sendFetch(fetch, "big.bin", 0);
  // An answer shows that the daemon has accepted the token on this connection, which sets it apart
  // from the silent ones that may be pushed out.
  ASSERT_TRUE(fetch.readAnswer());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Three times as many connections as slots that send nothing, and a slow one.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (std::size_t i = 0; i < 3 * kSlots; ++i) {
      silent.push_back(std::make_unique<RawConnection>(daemon->port()));
    }
    RawConnection slow(daemon->port());
    slow.send("{\"op\": \"ite");
    // Comes when more connections are open than there are slots, so it can succeed only if one
    // that has sent no complete request gives way.
    json::object answer = askOne({{"op", "item"}, {"id", "root"}});
    EXPECT_EQ(text(answer.at("item").as_object().if_contains("id")), "root")
        << NorvaneFiles::writeJSON(answer);
    // The silent connections that lost their slots were told why.
    std::size_t told = 0;
    for (auto& connection : silent) {
      // A millisecond is enough for connections that were already closed. One that still holds its
      // slot gives no result and is not counted.
      auto lines = connection->readUntilClosed(std::chrono::milliseconds(1));
      if (lines && lines->size() == 1) {
        ++told;
        EXPECT_EQ(lines->front(), R"({"error":"too many connections"})");
      }
    }
    // At most 8 of the 24 silent connections can hold a slot, so at least 24 - 8 = 16 must have
    // been turned away.
    EXPECT_GE(told, 2 * kSlots);
  }
  auto progress = fetch.readAnswer();
  ASSERT_TRUE(progress) << "the fetch lost its slot";
  EXPECT_TRUE(progress->contains("arrived"));
}

TEST_F(DaemonTest, ACacheFolderTakenAwayIsMadeAgainAtTheNextFetch) {
  start();
  fetchAndCheck("a.txt", 0);
  std::filesystem::remove_all(daemon->cachePath());
  // The same file again: its copy went with the folder, so an answer based on what the daemon
  // remembers of it would name a path that no longer exists.
  fetchAndCheck("a.txt", 0);
  fetchAndCheck("docs/b.md", 0);
  EXPECT_EQ(modeOf(daemon->cachePath()), 0700u);
}

TEST_F(DaemonTest, StoppingEndsAFetchUnderWayWithoutAFinalAnswer) {
  start(throttled(1000));
  RawConnection fetch(daemon->port());
  sendFetch(fetch, "big.bin", 0);
  ASSERT_TRUE(fetch.readAnswer());
  // Taken before stop(), which leaves `daemon` null.
  auto cache = daemon->cachePath();
  stop();  // returns once every connection has ended
  while (auto answer = fetch.readAnswer()) EXPECT_FALSE(answer->contains("path"));
  EXPECT_THAT(temporaryFilesIn(cache), ::testing::IsEmpty());
}

TEST_F(DaemonTest, AFileWrittenInPlaceIsChangedThoughItsSizeAndTimeAreTheSame) {
  start();
  // The ids of the files among the items of a "changes" answer (a folder's "created" may move
  // with what it holds, so folders may come too).
  auto changedFiles = [](const json::object& answer) {
    std::vector<std::string> ids;
    for (const auto& item : answer.at("items").as_array()) {
      // Folders carry no size, so this keeps files only.
      if (item.as_object().contains("size"))
        ids.push_back(text(item.as_object().if_contains("id")));
    }
    return ids;
  };
  for (const char* name : {"a.txt", "docs/deeper/c.txt", "big.bin"}) {
    // Taken before the rewrite, so that the change falls between this anchor and the next query.
    // Each pass takes a new one, which keeps the earlier files out of its answer.
    json::value anchor = askOne({{"op", "anchor"}}).at("anchor");
    rewriteKeepingSizeAndTimes(origin.path() / name);
    json::object answer = askOne({{"op", "changes"}, {"anchor", anchor}});
    // The id is the inode number, so the match also depends on the file being rewritten in place:
    // a replacement would come with a new id and the old one listed as deleted.
    EXPECT_THAT(changedFiles(answer), ElementsAre(inodeOf(origin.path() / name))) << name;
    EXPECT_THAT(answer.at("deleted").as_array(), ::testing::IsEmpty()) << name;
    // Reported once: nothing more happened since.
    json::object after = askOne({{"op", "changes"}, {"anchor", answer.at("anchor")}});
    EXPECT_THAT(changedFiles(after), ::testing::IsEmpty()) << name;
  }
}

}  // namespace
}  // namespace NorvaneDaemon
