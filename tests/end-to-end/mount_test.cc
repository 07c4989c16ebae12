// End-to-end: the daemon's tree through `norvane-files mount`, browsed by ordinary programs.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>

#include "end-to-end/mount_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// One entry of a tree, reduced to what the origin and the mount can both state, so that the two
// can be compared field by field. A folder's size is set to 0 on both sides, because the size a
// file system reports for a folder of its own has no counterpart in the mount.
struct Shown {
  char type;  // 'f' or 'd'
  long long size;
  // Seconds since the epoch with a fraction. The origin's side fills it from createdOf, the
  // mount's side from the modification time that find prints.
  double modified;
};

// The item date the daemon gives: the birth time where the file system keeps one, else the
// modification time.
double createdOf(const std::filesystem::path& path) {
  struct statx status {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                    &status),
            0);
  // Asking for STATX_BTIME does not ensure an answer: stx_mask says which fields were filled, and
  // an unfilled birth time must not be taken for a date.
  const statx_timestamp& time =
      (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
  return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9;
}

// Keys are paths relative to the root, written as find's %P writes them. The iterator does not
// visit the root itself, which is why parseFind leaves out the mount point.
std::map<std::string, Shown> originTree(const std::filesystem::path& root) {
  std::map<std::string, Shown> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    bool folder = entry.is_directory();
    tree[std::filesystem::relative(entry.path(), root).string()] =
        Shown{folder ? 'd' : 'f', folder ? 0 : static_cast<long long>(entry.file_size()),
              createdOf(entry.path())};
  }
  return tree;
}

// Reads lines of path, type, size and time separated by tabs: "notes.txt, f, 11, 1700000000.5"
// becomes a file of 11 bytes. Splitting at tabs rather than blanks keeps names such as "folder 3"
// whole; a name holding a tab or a line break would be misread.
std::map<std::string, Shown> parseFind(const std::vector<std::string>& lines) {
  std::map<std::string, Shown> tree;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string path, type, size, modified;
    std::getline(fields, path, '\t');
    std::getline(fields, type, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, modified, '\t');
    if (path.empty()) continue;  // the mount point itself
    tree[path] = Shown{type[0], type[0] == 'd' ? 0 : std::stoll(size), std::stod(modified)};
  }
  return tree;
}

TEST_F(MountTest, TheMountedTreeEqualsTheOrigin) {
  // Spreads 300 files over 12 folders, 25 in each, with sizes that wrap around below 700: file 53
  // has 689 bytes, file 54 has 702 % 700 = 2, and file 0 is empty.
  for (int i = 0; i < 300; ++i) {
    origin.write("tree/folder " + std::to_string(i % 12) + "/file-" + std::to_string(i) + ".txt",
                 std::string(static_cast<std::size_t>(i * 13 % 700), 'x'));
  }
  origin.write("ünïcödé/ファイル.txt", "multi-byte names");
  origin.write("ünïcödé/emoji 🎉 (copy).md", "");
  for (int i = 0; i < 10'000; ++i) origin.write("wide/entry-" + std::to_string(i), "");
  startDaemon();
  startMount();

  // The doubled backslashes leave \t and \n for find to interpret. Walking the whole mount also
  // lists every folder once, "wide" among them.
  ProgramRun find = onMount({"find", mounted(), "-printf", "%P\\t%y\\t%s\\t%T@\\n"});
  ASSERT_EQ(find.status, 0) << find.errors;
  std::map<std::string, Shown> shown = parseFind(find.lines);
  std::map<std::string, Shown> expected = originTree(origin.path());
  // With equal counts, finding each expected path below also rules out extra paths in the mount.
  ASSERT_EQ(shown.size(), expected.size());
  for (const auto& [path, want] : expected) {
    auto found = shown.find(path);
    ASSERT_NE(found, shown.end()) << path;
    EXPECT_EQ(found->second.type, want.type) << path;
    EXPECT_EQ(found->second.size, want.size) << path;
    // A double near 1.7e9 seconds resolves only about 2.4e-7 of a second, so the two times are
    // compared within a tolerance instead of exactly.
    EXPECT_NEAR(found->second.modified, want.modified, 1e-5) << path;
  }

  // A long listing of the wide folder asks the extension for one listing, and no more when
  // it is listed again.
  ProgramRun long1 = onMount({"ls", "-l", mounted("wide")});
  ProgramRun long2 = onMount({"ls", "-l", mounted("wide")});
  EXPECT_EQ(long1.status, 0);
  EXPECT_EQ(long1.lines.size(), 10'001u);  // the "total" line and every entry
  EXPECT_EQ(long2.lines, long1.lines);
  // The daemon identifies an item by its file number in the origin, so the mount's log names the
  // folder by that number. A count of exactly 1 covers the find above as well as both long
  // listings.
  std::string wide = inodeOf(origin.path() / "wide");
  EXPECT_EQ(countOf(mountProgram->errors(), "listed " + wide + ": 10000 items"), 1u)
      << mountProgram->errors();

  ProgramRun details =
      onMount({"stat", "-c", "%a %u %g %b %F", mounted("notes.txt"), mounted("docs")});
  EXPECT_THAT(details.lines, ElementsAre("444 " + std::to_string(::getuid()) + " " +
                                             std::to_string(::getgid()) + " 0 regular file",
                                         "555 " + std::to_string(::getuid()) + " " +
                                             std::to_string(::getgid()) + " 0 directory"));
  ProgramRun id =
      onMount({"getfattr", "--only-values", "-n", "user.norvane.id", mounted("docs/report.md")});
  EXPECT_THAT(id.lines, ElementsAre(inodeOf(origin.path() / "docs/report.md")));
}

// Lists and stats the paths before changing them, so the mount has answers of its own that the
// changes must replace. The changes cover an addition, a growth, a move between folders and a
// removal.
TEST_F(MountTest, OriginChangesAppearWithoutRemounting) {
  startDaemon();
  startMount();
  ASSERT_THAT(listMounted(),
              ::testing::Optional(UnorderedElementsAre("big.bin", "docs", "notes.txt")));
  ASSERT_THAT(listMounted("docs"),
              ::testing::Optional(UnorderedElementsAre("deeper", "report.md")));
  ASSERT_EQ(onMount({"stat", mounted("docs/report.md"), mounted("big.bin")}).status, 0);

  origin.write("docs/new.txt", "new");
  std::ofstream(origin.path() / "notes.txt", std::ios::app) << "more notes\n";
  std::filesystem::rename(origin.path() / "docs/report.md", origin.path() / "docs/deeper/moved.md");
  std::filesystem::remove(origin.path() / "big.bin");

  // Kept in the order std::sort gives: a tab sorts before a slash, so "docs" precedes
  // "docs/deeper". notes.txt grows from 11 bytes to 22, and moved.md keeps the 9 bytes of
  // report.md.
  const std::vector<std::string> expected = {
      "docs\td",         "docs/deeper\td", "docs/deeper/data.bin\t5000", "docs/deeper/moved.md\t9",
      "docs/new.txt\t3", "notes.txt\t22"};
  // Declared outside the loop so that, if eight events do not bring the expected tree, the
  // comparison after it shows the last listing.
  std::vector<std::string> seen;
  // Each change set the mount applies is one event; the origin's changes may come in several.
  for (int events = 0; events < 8; ++events) {
    std::optional<json::object> event = nextEvent();
    ASSERT_TRUE(event) << mountProgram->errors();
    ASSERT_TRUE(event->contains("changes")) << writeJSON(*event);
    ProgramRun find =
        onMount({"find", mounted(), "-mindepth", "1", "(", "-type", "d", "-printf", "%P\\td\\n",
                 ")", "-o", "(", "-type", "f", "-printf", "%P\\t%s\\n", ")"});
    seen = find.lines;
    std::sort(seen.begin(), seen.end());
    if (seen == expected) break;
  }
  EXPECT_EQ(seen, expected);
  // A lookup by name is a separate question from a listing, so the old paths must fail here too.
  EXPECT_NE(onMount({"stat", mounted("docs/report.md")}).status, 0);
  EXPECT_NE(onMount({"stat", mounted("big.bin")}).status, 0);
}

// Only the root is listed before the daemon stops. The root can then be shown from what the mount
// holds, while "docs" still needs the daemon and fails.
TEST_F(MountTest, AStoppedDaemonLeavesListedFoldersBrowsable) {
  startDaemon();
  startMount();
  ASSERT_TRUE(listMounted());
  stopDaemon();
  EXPECT_THAT(listMounted(),
              ::testing::Optional(UnorderedElementsAre("big.bin", "docs", "notes.txt")));
  ProgramRun unlisted = onMount({"ls", mounted("docs")});
  EXPECT_EQ(unlisted.status, 2);  // ls's own status for a folder it could not read
  EXPECT_THAT(unlisted.errors, HasSubstr("Input/output error"));
}

// The first listing fails for want of a daemon. That failure must not stick to the folder: the
// same mount has to list it once the daemon runs.
TEST_F(MountTest, AMountStartedWithoutTheDaemonComesUpAndFindsItLater) {
  startMount();
  ProgramRun early = onMount({"ls", mounted()});
  EXPECT_NE(early.status, 0);
  EXPECT_THAT(early.errors, HasSubstr("Input/output error"));
  startDaemon();
  EXPECT_THAT(listMounted(),
              ::testing::Optional(UnorderedElementsAre("big.bin", "docs", "notes.txt")));
}

TEST_F(MountTest, AHungDaemonHoldsNoProgramAndNoWayOut) {
  // A daemon that takes connections and never answers them.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one, and getsockname then reads it
  // back for the configuration. Nothing calls accept: the kernel completes connections into the
  // backlog, so a client connects and then waits for an answer.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 64), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::filesystem::path configuration = configurationFileIn(home);
  std::filesystem::create_directories(configuration.parent_path());
  std::ofstream(configuration) << writeJSON(
      json::object{{"port", ntohs(address.sin_port)}, {"token", "no one checks it"}});
  startMount();

  // A program waiting for a listing ends when it is interrupted, as on any file system.
  ProgramRun interrupted = onMount({"timeout", "-s", "INT", "1", "ls", mounted()});
  // timeout sends SIGINT after one second and returns 124 once ls has ended. If the wait could not
  // be interrupted, this command would hang instead.
  EXPECT_EQ(interrupted.status, 124) << interrupted.errors;
  // The mount leaves on a signal although its requests still wait on the daemon.
  mountProgram->signal(SIGTERM);
  // Other events may come before the mount leaves, so they are read to the end and only the last
  // is compared.
  std::optional<json::object> last;
  while (std::optional<json::object> event = nextEvent()) last = event;
  EXPECT_EQ(last, (json::object{{"unmounted", mountPoint.path().string()}}));
  EXPECT_EQ(mountProgram->wait(), 0) << mountProgram->errors();
  mountProgram.reset();
}

TEST_F(MountTest, ChangesToTheMountAreRefused) {
  startDaemon();
  startMount();
  const std::vector<std::vector<std::string>> commands = {
      {"touch", mounted("new.txt")},
      {"mkdir", mounted("folder")},
      {"rm", "-f", mounted("notes.txt")},
      {"mv", mounted("notes.txt"), mounted("renamed.txt")},
      {"sh", "-c", "echo more >> '" + mounted("notes.txt") + "'"},
      {"setfattr", "-n", "user.tag", "-v", "1", mounted("notes.txt")},
  };
  for (const auto& command : commands) {
    ProgramRun run = onMount(command);
    EXPECT_NE(run.status, 0) << command[0];
    // The message matters as much as the status: the modes 444 and 555 alone could refuse some of
    // these with a permission error, which would not show that the mount is read-only.
    EXPECT_THAT(run.errors, HasSubstr("Read-only file system")) << command[0];
  }
  EXPECT_TRUE(std::filesystem::exists(origin.path() / "notes.txt"));
}

TEST_F(MountTest, TheMountEndsCleanlyOnASignalOrAnUnmount) {
  startDaemon();
  // The signals go to the mount's process, while fusermount3 takes the mount point away from under
  // it. Each way must end in the same event and status 0, with one daemon serving all three
  // rounds.
  const std::vector<std::string> ways = {"SIGTERM", "SIGINT", "fusermount3 -u"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    startMount();
    ASSERT_TRUE(listMounted());
    if (way == "SIGTERM") mountProgram->signal(SIGTERM);
    if (way == "SIGINT") mountProgram->signal(SIGINT);
    if (way == "fusermount3 -u") {
      EXPECT_EQ(inMountNamespace({"fusermount3", "-u", mountPoint.path().string()}).status, 0);
    }
    std::optional<json::object> last = nextEvent();
    ASSERT_TRUE(last) << mountProgram->errors();
    EXPECT_EQ(*last, (json::object{{"unmounted", mountPoint.path().string()}}));
    EXPECT_EQ(mountProgram->wait(), 0) << mountProgram->errors();
    mountProgram.reset();
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
