/*
 * Runs Origin over real temporary folders and checks the Snapshot that scan() returns: which
 * entries it holds, under which ids and parents, and in what order. Entries are looked up by the
 * id that inodeOf() gives for a path, so the disk itself supplies the expected values. A test
 * fills its own fresh root first and scans afterwards. The last test hands a snapshot and one of
 * its entries back to openFile(), to see when the file behind them is still opened.
 */
#include "origin.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>

#include "support/file_facts.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::inodeOf;
using NorvaneFiles::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The names a snapshot lists in a folder.
std::vector<std::string> namesIn(const Snapshot& snapshot, const std::string& folder) {
  std::vector<std::string> names;
  // at() throws when the folder has no list or a listed id has no entry, so a broken snapshot
  // fails the test instead of giving a shorter list.
  for (const auto& id : snapshot.children.at(folder)) names.push_back(snapshot.entries.at(id).name);
  return names;
}

// The ids in the order forEachFromTheRoot() gives them: as the scan recorded it, and as the
// children lists give it.
std::vector<std::string> walkOf(const Snapshot& snapshot) {
  std::vector<std::string> ids;
  forEachFromTheRoot(snapshot, [&](const Entry& entry) { ids.push_back(entry.id); });
  return ids;
}
std::vector<std::string> walkByChildrenOf(const Snapshot& snapshot) {
  // Only entries and children are copied and walk is left as a new Snapshot has it, so the order
  // can come from the lists alone.
  Snapshot lists;
  lists.entries = snapshot.entries;
  lists.children = snapshot.children;
  return walkOf(lists);
}

class OriginTest : public ::testing::Test {
 protected:
  TempDir outside;
  TempDir dir;
  // Declared after dir because members are initialised in order of declaration and this one reads
  // dir.
  std::filesystem::path root = dir.path();
};

TEST_F(OriginTest, ServesFilesAndFoldersByInodeUnderTheRoot) {
  dir.write("b.txt", "hello");
  dir.write("docs/a.md", "x");
  Snapshot snapshot = Origin(root).scan();

  EXPECT_THAT(namesIn(snapshot, kRootID), ElementsAre("b.txt", "docs"));
  const Entry& file = snapshot.entries.at(inodeOf(root / "b.txt"));
  EXPECT_TRUE(file.isFile);
  // "hello" is five bytes.
  EXPECT_EQ(file.size, 5);
  EXPECT_EQ(file.parent, kRootID);
  const Entry& docs = snapshot.entries.at(inodeOf(root / "docs"));
  EXPECT_FALSE(docs.isFile);
  EXPECT_THAT(namesIn(snapshot, docs.id), ElementsAre("a.md"));
  EXPECT_EQ(snapshot.entries.at(inodeOf(root / "docs/a.md")).parent, docs.id);
  const Entry& top = snapshot.entries.at(kRootID);
  // The root is its own parent, so a climb along the parents has to stop at kRootID and not wait
  // for an empty parent.
  EXPECT_EQ(top.parent, kRootID);
  EXPECT_EQ(top.name, root.filename().string());
}

TEST_F(OriginTest, LeavesOutLinksSpecialFilesAndNamesThatAreNotText) {
  dir.write("kept.txt", "k");
  outside.write("secret.txt", "s");
  // Both links lead to something that exists, so they are left out for being links and not for
  // being broken.
  std::filesystem::create_symlink(outside.path() / "secret.txt", root / "file-link");
  std::filesystem::create_directory_symlink(outside.path(), root / "folder-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // The byte 0xff occurs in no UTF-8 text.
  dir.write(std::string("bad\xff"
                        "name"),
            "b");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = (root / "socket").string();
  // sun_path is a short fixed array. Strictly less leaves room for the closing zero, which the
  // zeroed address already holds.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // bind() makes the socket file, which stays in the folder after close(), so the scan still meets
  // it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);

  Snapshot snapshot = Origin(root).scan();
  EXPECT_THAT(namesIn(snapshot, kRootID), ElementsAre("kept.txt"));
  // The root and kept.txt. What is left out has no entry at all, not just no place in the list.
  EXPECT_EQ(snapshot.entries.size(), 2u);
}

TEST_F(OriginTest, ANameThatIsNotTextIsLoggedOnce) {
  NorvaneFiles::testing::LogRecorder log;
  dir.write("sub/ok.txt", "x");
  // 0xe9 would open a sequence of three bytes in UTF-8, and the dot after it cannot continue one.
  ASSERT_TRUE(std::ofstream(root / "sub" / "caf\xe9.txt"));
  std::string sub = inodeOf(root / "sub");
  Origin origin(root);
  origin.scan();
  origin.scan();  // the daemon scans again on every change
  // The folder appears by its id, and the bad byte is written out as a backslash, x, e and 9, so
  // the logged line stays text.
  EXPECT_THAT(log.lines(), ElementsAre("error not served: a name that is not UTF-8 in folder " +
                                       sub + ": \"caf\\xe9.txt\""));
}

TEST_F(OriginTest, CreatedIsTheBirthTimeWhereKeptElseTheModificationTime) {
  auto path = dir.write("old.txt", "o");
  // utimensat() takes the access time first and the modification time second. They differ by a
  // quarter of a second, which a double holds exactly here, so mixing them up would show.
  timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct statx status {};
  ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status), 0);
  // stx_mask tells whether the file system filled in the birth time, so the expected value follows
  // what the temporary folder's file system keeps.
  double expected = (status.stx_mask & STATX_BTIME)
                        ? static_cast<double>(status.stx_btime.tv_sec) +
                              static_cast<double>(status.stx_btime.tv_nsec) / 1e9
                        : 1'000'000'000.25;
  EXPECT_DOUBLE_EQ(Origin(root).scan().entries.at(inodeOf(path)).created, expected);
}

TEST_F(OriginTest, IdsStayTheSameAcrossRenamesAndMoves) {
  dir.write("docs/a.md", "x");
  Origin origin(root);
  // Taken before the move. A rename within a file system keeps the inode, so the old id has to
  // lead to the new name and folder.
  std::string id = inodeOf(root / "docs/a.md");
  std::filesystem::create_directory(root / "archive");
  std::filesystem::rename(root / "docs/a.md", root / "archive/renamed.md");
  Snapshot snapshot = origin.scan();
  const Entry& moved = snapshot.entries.at(id);
  EXPECT_EQ(moved.name, "renamed.md");
  EXPECT_EQ(moved.parent, inodeOf(root / "archive"));
}

TEST_F(OriginTest, AFileWithSeveralNamesIsServedOnceAtTheNameTheWalkMeetsFirst) {
  // The walk lists a folder whole before it goes into its folders, the last of them first, and
  // goes down each before the next.
  struct Case {
    std::vector<std::string> names;  // of one file: the first made, the others links to it
    std::string served;
  };
  // In the last case the root holds only the folders a and b. The walk enters b first, as the last
  // of them, and lists its file y before it goes down to b/q/x or turns to a/z, so b/y is served.
  const Case cases[] = {
      {{"deep/er/one", "top"}, "top"},
      {{"a/one", "b/one"}, "b/one"},
      {{"a/z", "a/b", "b/q/x"}, "b/q/x"},
      {{"b/q/x", "a/z", "b/y"}, "b/y"},
  };
  for (const Case& c : cases) {
    // Names left from the case before could be met first, so the root is made anew.
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    dir.write(c.names[0], "linked");
    for (std::size_t i = 1; i < c.names.size(); ++i) {
      // create_hard_link() makes no folders, so they have to be there already.
      std::filesystem::create_directories((root / c.names[i]).parent_path());
      std::filesystem::create_hard_link(root / c.names[0], root / c.names[i]);
    }
    Snapshot snapshot = Origin(root).scan();
    const Entry& entry = snapshot.entries.at(inodeOf(root / c.names[0]));
    // Iterating a path gives its parts: "b/q/x" becomes b, q and x, the form namesFromRoot()
    // returns.
    const std::filesystem::path served = c.served;
    EXPECT_EQ(snapshot.namesFromRoot(entry),
              std::vector<std::string>(served.begin(), served.end()));
    // Counted over every folder's list, since an id left in a second folder would not show in
    // entries, which holds it once either way.
    std::size_t listed = 0;
    for (const auto& [folder, children] : snapshot.children) {
      listed += std::count(children.begin(), children.end(), entry.id);
    }
    EXPECT_EQ(listed, 1u) << c.served;
    EXPECT_EQ(walkOf(snapshot), walkByChildrenOf(snapshot)) << c.served;
  }
}

TEST_F(OriginTest, AScanOfAWideDeepTreeHoldsEveryEntryOnceWithItsFolder) {
  // Enough folders that they are read side by side.
  for (int folder = 0; folder < 40; ++folder) {
    // Each of the 40 folders gets one subfolder with 10 files of 0 to 9 bytes: 40 + 40 + 400 = 480
    // entries below the root.
    for (int file = 0; file < 10; ++file) {
      dir.write("f" + std::to_string(folder) + "/g" + std::to_string(folder % 3) + "/" +
                    std::to_string(file),
                std::string(static_cast<std::size_t>(file), 'x'));
    }
  }
  Origin origin(root);
  Snapshot snapshot = origin.scan();
  std::size_t found = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    ++found;
    const Entry& entry = snapshot.entries.at(inodeOf(item.path()));
    EXPECT_EQ(entry.name, item.path().filename().string());
    const std::filesystem::path parent = item.path().parent_path();
    // The root goes by kRootID and not by its inode, so its direct children need a case of their
    // own.
    EXPECT_EQ(entry.parent, parent == root ? kRootID : inodeOf(parent));
    EXPECT_EQ(entry.isFile, item.is_regular_file());
    if (entry.isFile) {
      EXPECT_EQ(entry.size, static_cast<std::int64_t>(item.file_size()));
    }
    const auto& siblings = snapshot.children.at(entry.parent);
    EXPECT_EQ(std::count(siblings.begin(), siblings.end(), entry.id), 1);
  }
  // The one more is the root, which the iterator does not give. With the lookups above, this rules
  // out entries that are not on disk.
  EXPECT_EQ(snapshot.entries.size(), found + 1);
  // Each folder's children in name order, and the same at every scan.
  for (const auto& [folder, children] : snapshot.children) {
    EXPECT_TRUE(std::is_sorted(children.begin(), children.end(), [&](auto& a, auto& b) {
      return snapshot.entries.at(a).name < snapshot.entries.at(b).name;
    }));
  }
  Snapshot again = origin.scan();
  EXPECT_EQ(again.children, snapshot.children);
  EXPECT_EQ(walkOf(snapshot), walkByChildrenOf(snapshot));
  // walk leaves the root out, so it is one shorter than entries.
  EXPECT_EQ(snapshot.walk.size(), found);
}

TEST_F(OriginTest, OpensAFileOnlyWhileItsNameHoldsThatFile) {
  dir.write("docs/a.md", "contents");
  Origin origin(root);
  Snapshot snapshot = origin.scan();
  const Entry& entry = snapshot.entries.at(inodeOf(root / "docs/a.md"));
  UniqueFd file = origin.openFile(snapshot, entry);
  ASSERT_TRUE(file);
  char buffer[16];
  // "contents" is 8 bytes, fewer than the buffer holds, so the count shows that the whole file was
  // read.
  EXPECT_EQ(::read(file.get(), buffer, sizeof buffer), 8);

  // Each replacement of the name since the scan makes the open fail.
  using Replace = std::function<void()>;
  outside.write("other.md", "other");
  const Replace replacements[] = {
      [&] { std::filesystem::create_symlink(outside.path() / "other.md", root / "docs/a.md"); },
      [&] { ASSERT_EQ(::mkfifo((root / "docs/a.md").c_str(), 0600), 0); },
      [&] { dir.write("docs/a.md", "a new file"); },
      [&] {
        std::filesystem::remove(root / "docs");
        std::filesystem::create_directory_symlink(outside.path(), root / "docs");
      },
  };
  // While held.md keeps the inode in use, the file system cannot give its number to the new file
  // of the third replacement, which could then pass for the scanned one.
  std::filesystem::path held = outside.path() / "held.md";
  std::filesystem::rename(root / "docs/a.md", held);  // keeps the inode alive
  for (const Replace& replace : replacements) {
    // What one replacement put there would get in the way of the next, and the last one calls
    // remove() on docs, which works only on an empty folder.
    std::filesystem::remove_all(root / "docs");
    std::filesystem::create_directory(root / "docs");
    replace();
    EXPECT_FALSE(origin.openFile(snapshot, entry));
  }
  // A folder's entry is refused as well, here the root's.
  EXPECT_FALSE(origin.openFile(snapshot, snapshot.entries.at(kRootID)));
}

}  // namespace
}  // namespace NorvaneDaemon
