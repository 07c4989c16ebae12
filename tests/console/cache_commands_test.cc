// The cache commands, run as the program: pin, unpin and evict set the mount's attributes on
// real files, and status reads and shows the status attribute of a folder. The mount is not
// needed: a folder on a file system that takes user attributes plays it, the test setting
// user.norvane.status itself.
#include <gmock/gmock.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "status_view.h"
#include "support/child_process.h"
#include "support/isolated_home.h"

namespace NorvaneFiles {
namespace {

using testing::ChildProcess;
using ::testing::IsEmpty;
using testing::IsolatedHome;
using testing::ProgramRun;
using testing::runProgram;
using Lines = std::vector<std::string>;

// Only the exact value "true" counts; an unset CI or one such as "1" gives false. SetUp asks this
// to turn a skip into a failure.
bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A temporary folder, removed with everything in it, on the first of the machine's temporary
// file systems that takes user attributes; none when none does.
class AttributeFolder {
 public:
  // Tries each base folder in turn and keeps the first in which a probe attribute can be set. When
  // neither will do, path_ stays empty and tried_ holds what the probes failed with, for SetUp to
  // show.
  AttributeFolder() {
    for (const std::filesystem::path& base :
         {std::filesystem::temp_directory_path(), std::filesystem::path("/var/tmp")}) {
      std::string pattern = (base / "norvane-cache-test-XXXXXX").string();
      // mkdtemp writes the real name over the X's in place, so from here on `pattern` is the path
      // of the new folder.
      if (!::mkdtemp(pattern.data())) continue;
      // That a folder could be made says nothing about attributes, so one is really set. The
      // trailing 0 means create or replace.
      if (::setxattr(pattern.c_str(), "user.norvane.probe", "1", 1, 0) == 0) {
        ::removexattr(pattern.c_str(), "user.norvane.probe");
        path_ = pattern;
        return;
      }
      // The message is built before the folder is removed, because the removal may change errno.
      tried_ += base.string() + ": " + std::strerror(errno) + "; ";
      std::filesystem::remove(pattern);
    }
  }
  // The overload that takes an error code keeps a failed removal from throwing out of a
  // destructor. With path_ empty there is nothing left to do, as the constructor removed the
  // folders whose probe failed.
  ~AttributeFolder() {
    std::error_code ignored;
    if (path_) std::filesystem::remove_all(*path_, ignored);
  }
  // A copy would remove the same folder when it is destroyed, while the first object still uses
  // it.
  AttributeFolder(const AttributeFolder&) = delete;
  AttributeFolder& operator=(const AttributeFolder&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::string& tried() const { return tried_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::string tried_;
};

// An attribute's value; nothing when the file has none of that name.
std::optional<std::string> attribute(const std::filesystem::path& path, const char* name) {
  // Ample for the "0" and "1" that the commands write. A value of more than 256 bytes would fail
  // with ERANGE and so be reported by the expectation below.
  char value[256];
  ssize_t length = ::getxattr(path.c_str(), name, value, sizeof value);
  if (length < 0) {
    // ENODATA is how getxattr says that the file has no such attribute. Another error fails the
    // test here, though the caller still gets nothing back.
    EXPECT_EQ(errno, ENODATA) << path << " " << name << ": " << std::strerror(errno);
    return std::nullopt;
  }
  // getxattr adds no terminating zero, so the length decides where the value ends. An empty value
  // thus gives an empty string, which differs from no attribute at all.
  return std::string(value, static_cast<std::size_t>(length));
}

// Creates the attribute or replaces its value, so a test can call this again to change a status
// while a program watches it. A failed ASSERT_EQ leaves only this function: the test is marked as
// failed but goes on after the call.
void setAttribute(const std::filesystem::path& path, const char* name, const std::string& value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// How many views of --watch a test reads at most for a change it made to show.
constexpr int kViewsForAChange = 20;

// GoogleTest builds a new fixture for each test, so no test sees the files, attributes or home of
// another. The tests work on `root`, run the program through console() to its end, or start a
// ChildProcess themselves when they must act while it runs.
class CacheCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a developer's machine a missing facility skips the test; under CI it fails, so that the
    // whole suite cannot go unrun there without notice. Both macros return from SetUp, and the
    // test's body is then not run.
    if (auto why = IsolatedHome::unavailable()) {
      if (underCI()) FAIL() << "cannot run programs in an isolated home under CI: " << *why;
      GTEST_SKIP() << *why;
    }
    if (!folder.path()) {
      if (underCI()) FAIL() << "no temporary folder takes user attributes: " << folder.tried();
      GTEST_SKIP() << "no temporary folder takes user attributes: " << folder.tried();
    }
    // Built only here, after the check above has found that an isolated home can be had, which is
    // why the member is optional.
    home.emplace();
    root = *folder.path();
  }

  // Makes the folders on the way too, so a name may contain slashes. The stream is a temporary
  // that closes at the end of its statement, so the contents are written before the path is
  // returned.
  std::filesystem::path file(const std::string& name) {
    std::filesystem::path path = root / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "contents of " << name;
    return path;
  }

  // Needs the home that SetUp makes, so it can be called only from a test's body.
  ProgramRun console(const std::vector<std::string>& arguments) {
    return runProgram(NORVANE_FILES_PROGRAM, arguments, *home);
  }

  // Reads one view of `status --watch` (without --json): its lines up to the last, which is
  // "No downloads." or a download's; the blank line between two views is skipped.
  static Lines nextView(ChildProcess& child) {
    Lines view;
    while (auto line = child.readLine()) {
      // Only a blank line ahead of a view is dropped; one inside it would be kept and shift the
      // lines that the tests look up by index.
      if (line->empty() && view.empty()) continue;
      view.push_back(*line);
      // A view without downloads has seven lines: cache, items, pinned bytes, daemon, anchor, last
      // poll and "No downloads.". The tests that call this therefore set statuses that list no
      // downloads; with some, this condition would not be met and reading would go on.
      if (view.size() == 7 && *line == "No downloads.") return view;
    }
    // Reached only when the program's output ends early. The partial view is still returned, so
    // callers check that it has seven lines before they index it.
    ADD_FAILURE() << "the output ended within a view: " << ::testing::PrintToString(view)
                  << "; its errors:\n"
                  << child.errors();
    return view;
  }

  AttributeFolder folder;
  // Empty until SetUp has found that programs can be run in an isolated home.
  std::optional<IsolatedHome> home;
  // The folder that plays the mount: the path of `folder`, which SetUp copies once it is known to
  // exist.
  std::filesystem::path root;
};

TEST_F(CacheCommandsTest, EachCommandSetsItsAttributeOnEveryPathGiven) {
  struct Case {
    const char* command;
    const char* attribute;
    const char* value;
  };
  const Case cases[] = {
      {"pin", "user.norvane.pin", "1"},
      {"unpin", "user.norvane.pin", "0"},
      {"evict", "user.norvane.evict", "1"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.command);
    // Each command gets a subfolder of its own, so the check of the other attribute below looks at
    // a file that no earlier case has touched.
    std::filesystem::path one = file(std::string(test.command) + "/one.txt");
    // The space in the name shows that a path reaches the command whole. The parent folder is
    // passed as a third path, since folders take the attributes as well.
    std::filesystem::path two = file(std::string(test.command) + "/deeper/two name.txt");
    std::filesystem::path folderPath = one.parent_path();
    ProgramRun run = console({test.command, one.string(), two.string(), folderPath.string()});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_THAT(run.lines, IsEmpty());
    for (const auto& path : {one, two, folderPath}) {
      EXPECT_EQ(attribute(path, test.attribute), std::string(test.value)) << path;
    }
    // Only the command's own attribute.
    const char* other = std::string(test.attribute) == "user.norvane.pin" ? "user.norvane.evict"
                                                                          : "user.norvane.pin";
    EXPECT_EQ(attribute(one, other), std::nullopt);
  }
}

TEST_F(CacheCommandsTest, UnpinReplacesAPin) {
  std::filesystem::path path = file("pinned.txt");
  ASSERT_EQ(console({"pin", path.string()}).status, 0);
  ASSERT_EQ(attribute(path, "user.norvane.pin"), "1");
  ProgramRun run = console({"unpin", path.string()});
  EXPECT_EQ(run.status, 0) << run.errors;
  // Unpinning leaves the attribute in place with the value "0"; it does not remove it, which
  // attribute() would report as nothing.
  EXPECT_EQ(attribute(path, "user.norvane.pin"), "0");
}

TEST_F(CacheCommandsTest, APathThatFailsIsReportedAndTheOthersAreStillSet) {
  // One good path stands before the two that fail and one after, so a command that stopped at the
  // first failure would leave `last` unset.
  std::filesystem::path first = file("first.txt");
  std::filesystem::path last = file("last.txt");
  std::string missing = (root / "missing.txt").string();
  for (const char* command : {"pin", "unpin", "evict"}) {
    SCOPED_TRACE(command);
    // /proc's files take no user attributes, as a file outside any Norvane mount may not.
    ProgramRun run = console({command, first.string(), missing, "/proc/version", last.string()});
    // One failed path is enough for status 1, even though the others were set.
    EXPECT_EQ(run.status, 1);
    // The errors come in the order of the arguments, one line each. A missing file gets the plain
    // system message, while a file system that refuses user attributes gets the hint about the
    // mount, with the system's words in brackets.
    EXPECT_EQ(run.errors, "norvane-files: " + missing +
                              ": No such file or directory\n"
                              "norvane-files: /proc/version: not in a Norvane mount (Operation not "
                              "supported)\n");
    EXPECT_THAT(run.lines, IsEmpty());
    const char* name = std::string(command) == "evict" ? "user.norvane.evict" : "user.norvane.pin";
    // The same two files serve all three commands: pin writes "1", unpin must then replace it with
    // "0", and evict writes its own attribute.
    const std::string value = std::string(command) == "unpin" ? "0" : "1";
    EXPECT_EQ(attribute(first, name), value);
    EXPECT_EQ(attribute(last, name), value);
  }
}

TEST_F(CacheCommandsTest, UsageErrorsExitTwo) {
  // No path, two paths for status, and an unknown option. Status 2 sets these apart from the 1 of
  // a command that was understood but failed.
  const std::vector<std::vector<std::string>> lines = {
      {"pin"}, {"unpin"}, {"evict"}, {"status"}, {"status", "a", "b"}, {"status", "a", "--every"},
  };
  for (const auto& arguments : lines) {
    ProgramRun run = console(arguments);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_THAT(run.lines, IsEmpty()) << ::testing::PrintToString(arguments);
  }
}

// A status with all the members that the view shows, and one, "somethingNew", that it does not
// know: the view leaves that out, while --json must pass it on.
constexpr const char* kFullStatus = R"({
    "cache": {"used": 12345678, "max": 16000000, "minFree": 5000000000},
    "items": {"materialized": 4, "partial": 1, "pinned": 2},
    "pinnedBytesMissing": 3500000, "daemon": "reachable", "anchor": "1842", "lastPoll": 0,
    "downloads": [{"path": "docs/report.pdf", "id": "17", "done": 1000000, "total": 4000000,
                   "bytesPerSecond": 1500000}],
    "somethingNew": {"kept": [1, 2.5, null, true]}})";

TEST_F(CacheCommandsTest, StatusShowsTheMountsStatusForAPerson) {
  setAttribute(root, "user.norvane.status", kFullStatus);
  ProgramRun run = console({"status", root.string()});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  // Sizes are in decimal units, so 12345678 bytes show as 12.3 MB. The download has 1000000 of
  // 4000000 bytes, which is 25% or 5 of the bar's 20 cells; the 3000000 left at 1500000 a second
  // take 2 s. A lastPoll of 0 reads "never".
  EXPECT_EQ(
      run.lines,
      (Lines{"Cache: 12.3 MB of 16.0 MB (minimum free 5.0 GB)",
             "Items: 4 materialized, 1 partial, 2 pinned", "Pinned, still to download: 3.5 MB",
             "Daemon: reachable", "Anchor: 1842", "Last poll: never", "Downloads:",
             "  docs/report.pdf  [#####---------------]  25%  1.0 MB of 4.0 MB  1.5 MB/s  "
             "2 s left"}));
}

TEST_F(CacheCommandsTest, StatusAsJSONIsTheSameObjectOnOneLine) {
  setAttribute(root, "user.norvane.status", kFullStatus);
  ProgramRun run = console({"status", root.string(), "--json"});
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 1u);
  // Both sides are parsed, so the line breaks and spacing of the original do not matter, but the
  // unknown member with its fraction and null must have survived.
  EXPECT_EQ(parseJSON(run.lines[0]), parseJSON(kFullStatus));
}

TEST_F(CacheCommandsTest, StatusReadsAStatusOfAnySizeWhole) {
  // Many downloads: more than a buffer of a guessed size would hold, yet within what one ext4
  // block takes for a folder's attributes.
  constexpr int kDownloads = 45;
  json::array downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.push_back(json::object{{"path", "folder/file " + std::to_string(i) + ".bin"},
                                     {"id", std::to_string(i)},
                                     {"done", i},
                                     {"total", 1000}});
  }
  const json::object status{{"downloads", downloads}};
  const std::string text = writeJSON(status);
  // Keeps the test meaningful: should the entries get shorter, this fails before a small status
  // can pass for a large one.
  ASSERT_GT(text.size(), 2'500u);
  setAttribute(root, "user.norvane.status", text);
  ProgramRun run = console({"status", root.string(), "--json"});
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(parseJSON(run.lines[0]), json::value(status));
  ProgramRun view = console({"status", root.string()});
  EXPECT_EQ(view.status, 0) << view.errors;
  // Six lines from cache to last poll and the "Downloads:" heading make 7, followed by one line
  // for each of the 45 downloads.
  ASSERT_EQ(view.lines.size(), 7u + kDownloads);
  // The last download has 44 of 1000 bytes: 4.4% shows as 4%, and 0.88 of a cell in a bar of 20
  // shows as none. Without a bytesPerSecond, neither rate nor time left follows.
  EXPECT_EQ(view.lines.back(), "  folder/file 44.bin  [--------------------]   4%  44 B of 1.0 kB");
}

TEST_F(CacheCommandsTest, StatusOfAFolderWithoutOneFailsSayingWhy) {
  std::string plain = (root / "plain").string();
  std::filesystem::create_directory(plain);
  setAttribute(plain, "user.norvane.unrelated", "x");  // other attributes do not count
  std::string missing = (root / "missing").string();
  struct Case {
    std::string path;
    std::string errors;
  };
  // A folder without the attribute and a file system that has no user attributes get the same
  // message; a path that does not exist gets the system's.
  const Case cases[] = {
      {plain, "norvane-files: " + plain + " is not a Norvane mount (no status)\n"},
      {"/proc", "norvane-files: /proc is not a Norvane mount (no status)\n"},
      {missing, "norvane-files: " + missing + ": No such file or directory\n"},
  };
  for (const Case& test : cases) {
    // With --watch the program must also end at once, not wait for a status to appear.
    for (const char* format : {"--json", "--watch"}) {
      ProgramRun run = console({"status", test.path, format});
      EXPECT_EQ(run.status, 1) << test.path << " " << format;
      EXPECT_EQ(run.errors, test.errors) << format;
      EXPECT_THAT(run.lines, IsEmpty()) << test.path << " " << format;
    }
  }
}

TEST_F(CacheCommandsTest, AStatusThatIsNotAJSONObjectFailsSayingSo) {
  // An empty value, a truncated object, an array and a bare string. The array parses and is
  // refused for its type, whereas the bare string is already refused as not being JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the status is not JSON: "},
      {"{\"cache\": {\"used\": 1}", "the status is not JSON: "},
      {"[{}]", "the status is not a JSON object"},
      {"\"text\"", "the status is not JSON: "},
  };
  for (const auto& [text, message] : cases) {
    setAttribute(root, "user.norvane.status", text);
    for (const char* format : {"--json", "--watch"}) {
      ProgramRun run = console({"status", root.string(), format});
      EXPECT_EQ(run.status, 1) << text << " " << format;
      // Only the start is compared, because what follows "is not JSON: " is the detail of the
      // parse error.
      EXPECT_THAT(run.errors,
                  ::testing::StartsWith("norvane-files: " + root.string() + ": " + message))
          << text;
      EXPECT_THAT(run.errors, ::testing::EndsWith("\n"));
      EXPECT_THAT(run.lines, IsEmpty()) << text << " " << format;
    }
  }
}

TEST_F(CacheCommandsTest, WatchShowsEachChangeUntilASignalEndsIt) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    // Set anew for each signal, since the previous round left the changed status behind.
    setAttribute(root, "user.norvane.status", R"({"items": {"pinned": 1}, "daemon": "reachable"})");
    ChildProcess child(NORVANE_FILES_PROGRAM, {"status", root.string(), "--watch"}, *home);
    // Waiting for a whole view proves that the program has read the first status before it is
    // changed below.
    Lines first = nextView(child);
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(first[1], "Items: 1 pinned");
    EXPECT_EQ(first[3], "Daemon: reachable");
    setAttribute(root, "user.norvane.status",
                 R"({"items": {"pinned": 2}, "daemon": "unreachable"})");
    // Views go on once a second; a later one shows the change (within a bounded number, so
    // that a program that never reads the status again fails rather than hangs).
    Lines view = first;
    for (int views = 0; view[1] == "Items: 1 pinned" && views < kViewsForAChange; ++views) {
      view = nextView(child);
      ASSERT_EQ(view.size(), 7u);
    }
    // Both members were changed by a single setxattr, so the view that shows the new count must
    // show the new daemon state too.
    EXPECT_EQ(view[1], "Items: 2 pinned");
    EXPECT_EQ(view[3], "Daemon: unreachable");
    child.signal(signal);
    // Ending a watch by SIGINT or SIGTERM is a normal end: status 0 and nothing among the errors.
    EXPECT_EQ(child.wait(), 0) << child.errors();
    EXPECT_EQ(child.errors(), "");
  }
}

TEST_F(CacheCommandsTest, WatchAsJSONPrintsOneObjectALine) {
  setAttribute(root, "user.norvane.status", R"({"lastPoll": 5})");
  ChildProcess child(NORVANE_FILES_PROGRAM, {"status", root.string(), "--watch", "--json"}, *home);
  auto line = child.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(parseJSON(*line), parseJSON(R"({"lastPoll": 5})"));
  setAttribute(root, "user.norvane.status", R"({"lastPoll": 6})");
  json::value value = parseJSON(*line);
  // Lines with the old status may still come first. The loop ends on a change or after 20 lines,
  // and the check after it tells the two apart.
  for (int views = 0; value == parseJSON(R"({"lastPoll": 5})") && views < kViewsForAChange;
       ++views) {
    line = child.readLine();
    ASSERT_TRUE(line) << child.errors();
    value = parseJSON(*line);
  }
  EXPECT_EQ(value, parseJSON(R"({"lastPoll": 6})"));
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.errors();
}

TEST_F(CacheCommandsTest, WatchEndsWithAnErrorWhenTheStatusGoes) {
  // An empty object is still a status: its view has the full seven lines, the last being "No
  // downloads.".
  setAttribute(root, "user.norvane.status", "{}");
  ChildProcess child(NORVANE_FILES_PROGRAM, {"status", root.string(), "--watch"}, *home);
  EXPECT_EQ(nextView(child).size(), 7u);
  ASSERT_EQ(::removexattr(root.c_str(), "user.norvane.status"), 0) << std::strerror(errno);
  // What was under way when it went, then the end of the output: at most a view and its
  // separator, 8 lines, not views for ever.
  constexpr int kMostLines = kViewsForAChange * 8;
  // Counts up to 20 * 8 = 160 lines. Fewer than that means readLine() came to the end of the
  // output.
  int lines = 0;
  while (lines < kMostLines && child.readLine()) ++lines;
  // Must stop the test here, as waiting for a program that goes on printing might not return.
  ASSERT_LT(lines, kMostLines) << "the program went on after its status went";
  // Losing the status is a failure with status 1 and the same message as for a folder that had
  // none from the start, unlike the 0 after a signal.
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errors(),
            "norvane-files: " + root.string() + " is not a Norvane mount (no status)\n");
}

}  // namespace
}  // namespace NorvaneFiles
