// The mount's tree store on its own: what is written comes back after a reopen, in order and
// whole; a change is all or nothing; a file the store cannot trust is set aside and a new store
// made; a power cut leaves a store that opens and holds a whole change or none of it.
#include "mount/tree_store.h"
#include "mount/tree_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>

#include <fstream>

#include "mount/attributes.h"
#include "platform/unique_fd.h"
#include "sqlite/database.h"
#include "support/log_recorder.h"
#include "support/mount_items.h"
#include "support/power_cut_vfs.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

using mount::Inode;
using mount::kRootInode;
using mount::TreeChange;
using mount::TreeStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Keeps the order of the items, so that ElementsAre on the result also checks their places in the
// listing.
std::vector<std::string> namesOf(const std::vector<ItemPointer>& items) {
  std::vector<std::string> names;
  for (const ItemPointer& item : items) names.push_back(item->filename());
  return names;
}

// The tests write changes through one store, close it and open another on the same folder to see
// what reached the disk. The order of the members matters: dir comes before folder, whose
// descriptor is opened from its path.
class TreeStoreTest : public ::testing::Test {
 protected:
  // Reset the old store before assigning a new one from here. In "store = open()" the new store is
  // built first, so without the reset both would have the database open at once.
  std::unique_ptr<TreeStore> open(const char* vfs = nullptr) {
    return std::make_unique<TreeStore>(folder.get(), dir.path(), vfs);
  }
  std::filesystem::path file() const { return dir.path() / "tree.db"; }
  // Counts stores and not files: a log set aside along with its database ends in "-wal" and is
  // skipped.
  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename();
      if (name.starts_with("tree.db.set-aside-") && !name.ends_with("-wal")) names.push_back(name);
    }
    return names;
  }
  // Inodes 2.. for the identifiers, a listing of the root with the items, at anchor "a1".
  TreeChange rootListing(const std::vector<ItemPointer>& items) {
    TreeChange change;
    TreeChange::Listing listing{kRootInode, {}};
    for (const ItemPointer& item : items) {
      Inode inode = next++;
      change.inodes.emplace_back(inode, item->itemIdentifier().rawValue());
      listing.items.push_back({inode, item});
    }
    change.listings.push_back(std::move(listing));
    change.anchor = NSFileProviderSyncAnchor{"a1"};
    return change;
  }

  TempDir dir;
  UniqueFd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Goes on across calls within a test. Code that empties the folder to start over must set it
  // back, or the numbers written out in the test no longer match.
  Inode next = kRootInode + 1;
};

TEST_F(TreeStoreTest, WhatIsWrittenComesBackAfterAReopen) {
  auto store = open();
  EXPECT_TRUE(store->fresh());
  ItemPointer root = folderItem(kRootContainerId, kRootContainerId, "Root", 77.0);
  TreeChange change = rootListing({fileItem("f", "root", "b.txt", 1234, 1500.25),
                                   folderItem("d", "root", "a"), fileItem("z", "root", "c", 0)});
  change.root = root;
  // The listing took 2, 3 and 4, so this identifier gets 5. It has a number but no item, and must
  // come back all the same.
  change.inodes.emplace_back(next++, "never-listed");
  store->write({change});
  store.reset();

  store = open();
  EXPECT_FALSE(store->fresh());
  const TreeStore::Contents& contents = store->contents();
  EXPECT_THAT(contents.inodes,
              ElementsAre(Pair(2, "f"), Pair(3, "d"), Pair(4, "z"), Pair(5, "never-listed")));
  // One past the highest number stored, 5, so new numbers can start here without meeting an old
  // one.
  EXPECT_EQ(contents.floor, 6u);
  // The false means not stale. The folder "d" is missing because it is known as an item of the
  // root but was never listed itself.
  EXPECT_THAT(contents.folders, UnorderedElementsAre(Pair(kRootInode, false)));
  EXPECT_EQ(contents.anchor, NSFileProviderSyncAnchor{"a1"});
  ASSERT_NE(contents.root, nullptr);
  EXPECT_EQ(contents.root->filename(), "Root");

  auto items = store->listing(kRootInode);
  ASSERT_TRUE(items);
  // In the order given, not by name; every member the mount shows kept.
  ASSERT_THAT(namesOf(*items), ElementsAre("b.txt", "a", "c"));
  const NSFileProviderItem& file = *(*items)[0];
  EXPECT_EQ(file.itemIdentifier().rawValue(), "f");
  EXPECT_EQ(file.parentItemIdentifier(), fileItem("f", "root", "b.txt")->parentItemIdentifier());
  EXPECT_EQ(file.documentSize(), 1234);
  EXPECT_FALSE(mount::isFolder(file));
  EXPECT_TRUE(mount::isFolder(*(*items)[1]));
  // Built again from the same arguments for comparison. The time 1500.25 has a fraction, which
  // would be lost if dates were kept in whole seconds.
  const ItemPointer original = fileItem("f", "root", "b.txt", 1234, 1500.25);
  EXPECT_EQ(file.creationDate(), original->creationDate());
  EXPECT_EQ(file.contentModificationDate(), original->contentModificationDate());
  EXPECT_EQ(file.capabilities(), original->capabilities());
  EXPECT_EQ((*items)[2]->documentSize(), 0);
  // This is inode 3, the folder "d". No listing at all is a different answer from an empty one,
  // which would show the folder as having nothing in it.
  EXPECT_FALSE(store->listing(kRootInode + 2)) << "a folder never listed has no stored listing";
}

TEST_F(TreeStoreTest, ChangesKeepPlacesMoveItemsAndDropWhatGoes) {
  auto store = open();
  TreeChange first = rootListing({fileItem("a", "root", "a"), folderItem("d", "root", "d"),
                                  fileItem("b", "root", "b"), folderItem("e", "root", "e")});
  // The numbers rootListing has just given, in the order of its items. The next three are
  // therefore 6, 7 and 8, and the item created later gets 9.
  const Inode a = 2, d = 3, b = 4, e = 5;
  // d is listed too, holding x and a folder s that is listed as well.
  const Inode x = next++, s = next++, inS = next++;
  first.inodes.insert(first.inodes.end(), {{x, "x"}, {s, "s"}, {inS, "in-s"}});
  first.listings.push_back({d, {{x, fileItem("x", "d", "x")}, {s, folderItem("s", "d", "s")}}});
  first.listings.push_back({s, {{inS, fileItem("in-s", "s", "deep")}}});
  store->write({first});

  const Inode created = next++;
  TreeChange change;
  change.inodes.emplace_back(created, "new");
  // Each entry gives the number, the folder the item is now in and the item. x leaves d in the
  // same change that deletes d, so it must survive the deletion of its old folder.
  change.updated = {
      {a, kRootInode, fileItem("a", "root", "a-renamed", 99)},  // keeps its place
      {created, kRootInode, fileItem("new", "root", "new")},    // goes last
      {x, kRootInode, fileItem("x", "root", "x")},              // moves up, last
      {b, e, fileItem("b", "e", "b")},                          // into a folder never listed
  };
  change.deleted = {d};  // its listing goes, and s's with it at the next start
  change.anchor = NSFileProviderSyncAnchor{"a2"};
  store->write({change});

  // d is deleted and b has moved to e, which leaves a and e in their old order, followed by the
  // two arrivals in the order of the change.
  EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("a-renamed", "e", "new", "x"));
  EXPECT_EQ((*store->listing(kRootInode))[0]->documentSize(), 99);
  EXPECT_FALSE(store->listing(d));
  store.reset();
  store = open();
  // e is not among the folders although b moved into it. Counting it as listed would present b as
  // its whole content.
  EXPECT_THAT(store->contents().folders, UnorderedElementsAre(Pair(kRootInode, false)));
  EXPECT_FALSE(store->listing(s)) << "the listing of a folder inside a deleted one";
  EXPECT_EQ(store->contents().anchor, NSFileProviderSyncAnchor{"a2"});
  // next is now 10, so 8 numbers are expected: 2 to 9, with those of the deleted d and of what was
  // inside it still among them.
  EXPECT_EQ(store->contents().inodes.size(), next - 2) << "no number is given back";
}

TEST_F(TreeStoreTest, StaleListingsStayStaleUntilListedAgain) {
  auto store = open();
  store->write({rootListing({fileItem("a", "root", "a")})});
  TreeChange stale;
  // The flag names no folder: it applies to the listings already stored, here that of the root,
  // and leaves their items in place.
  stale.stale = true;
  stale.anchor = NSFileProviderSyncAnchor{"a9"};
  store->write({stale});
  store.reset();
  store = open();
  EXPECT_THAT(store->contents().folders, UnorderedElementsAre(Pair(kRootInode, true)));
  EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("a")) << "still shown";

  // Listed again: current once more.
  TreeChange relisted;
  // The number 2 was stored with the first listing, so this change needs no inodes of its own.
  relisted.listings.push_back({kRootInode, {{2, fileItem("a", "root", "a")}}});
  store->write({relisted});
  store.reset();
  store = open();
  EXPECT_THAT(store->contents().folders, UnorderedElementsAre(Pair(kRootInode, false)));
}

TEST_F(TreeStoreTest, AChangeIsWrittenWholeOrNotAtAll) {
  auto store = open();
  store->write({rootListing({fileItem("a", "root", "a")})});
  TreeChange good;
  good.updated = {{2, kRootInode, fileItem("a", "root", "renamed")}};
  TreeChange bad;
  bad.inodes = {{2, "another-identifier"}};  // a number given twice: refused
  bad.anchor = NSFileProviderSyncAnchor{"a2"};
  // Both changes go in one call and so stand or fall together. The first is valid by itself, yet
  // its rename must be undone when the second fails, and the store must still answer reads
  // afterwards.
  EXPECT_ANY_THROW(store->write({good, bad}));
  EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("a"));
  store.reset();
  store = open();
  EXPECT_EQ(store->contents().anchor, NSFileProviderSyncAnchor{"a1"});
  EXPECT_THAT(store->contents().inodes, ElementsAre(Pair(2, "a")));
}

TEST_F(TreeStoreTest, AWriterWhoseWriteFailsLeavesTheStoreAsItsLastWriteLeftIt) {
  auto store = open();
  {
    // The writer works on the store by reference, so it has its own scope and is gone before the
    // store is reset.
    mount::TreeWriter writer(*store);
    // enqueue hands back what waitWritten needs to wait for that one change, and the result tells
    // whether it was written.
    EXPECT_TRUE(writer.waitWritten(writer.enqueue(rootListing({fileItem("a", "root", "a")}))));
    TreeChange refused;
    refused.inodes = {{2, "another-identifier"}};  // a number given twice: the write fails
    EXPECT_FALSE(writer.waitWritten(writer.enqueue(std::move(refused))));
    TreeChange later;  // would write on top of a store that misses a change
    later.updated = {{2, kRootInode, fileItem("a", "root", "renamed")}};
    later.anchor = NSFileProviderSyncAnchor{"a3"};
    // This change would succeed on its own. It is turned down because anchor "a3" would claim that
    // the refused change is in the store too, and it would then never be asked for again.
    EXPECT_FALSE(writer.waitWritten(writer.enqueue(std::move(later))));
    EXPECT_TRUE(writer.failed());
  }
  store.reset();
  store = open();
  // The tree of the last write, with its anchor: the changes since are asked for again.
  EXPECT_EQ(store->contents().anchor, NSFileProviderSyncAnchor{"a1"});
  EXPECT_THAT(store->contents().folders, UnorderedElementsAre(Pair(kRootInode, false)));
  EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("a"))
      << "nothing after the failure";
}

// Each case makes a good store, closes it, damages it and opens it again. The open must not throw:
// it has to give an empty working store, keep the old one under another name and log the reason.
TEST_F(TreeStoreTest, AStoreItCannotTrustIsSetAsideAndANewOneMade) {
  // damage gets the path of the closed database, and why is a text that the logged error has to
  // contain.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* why;
  };
  auto sql = [](std::string statement) {
    // The statement is captured by copy because the function runs later, when the argument of the
    // outer call is gone.
    return [statement](const std::filesystem::path& file) {
      auto db = NorvaneSqlite::Database::open(file, NorvaneSqlite::Database::Mode::readWrite);
      db.exec(statement);
    };
  };
  // The cases go from the content to the path: bytes that are no database, header values of a
  // foreign or newer store, rows that break a rule of the tree, and folders where SQLite needs
  // regular files.
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::trunc) << std::string(8192, 'x');
       },
       ""},
      {"another program's", sql("PRAGMA application_id = 7"), "another program"},
      {"a newer schema", sql("PRAGMA user_version = 99"), "unknown schema"},
      {"a root that is a file",
       sql("INSERT INTO items VALUES (1, 0, 0, 'root', 'Root', 31, 'public.data', 1, 0, 0, 0)"),
       "no folder"},
      {"a number no item can have", sql("UPDATE inodes SET inode = -5 WHERE inode = 2"),
       "wrong shape"},
      {"a folder for its log",
       [](const std::filesystem::path& file) {
         std::filesystem::create_directory(file.string() + "-wal");
       },
       "not a regular file"},
      {"a folder for its shared memory",
       [](const std::filesystem::path& file) {
         std::filesystem::create_directory(file.string() + "-shm");
       },
       "not a regular file"},
      {"a folder",
       [](const std::filesystem::path& file) {
         // The file has to go first, since a folder cannot be created over it.
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file());
    // Leaves the folder itself in place, because the fixture's descriptor refers to it, but clears
    // what earlier cases set aside, so that exactly one such store can be expected below.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove_all(entry.path());
    }
    {
      auto store = open();
      store->write({rootListing({fileItem("a", "root", "a")})});
    }
    c.damage(file());
    // Made before the store is opened, as the message is logged during the open.
    LogRecorder log;
    std::unique_ptr<TreeStore> store;
    ASSERT_NO_THROW(store = open());
    EXPECT_TRUE(store->fresh());
    EXPECT_THAT(store->contents().inodes, IsEmpty());
    EXPECT_EQ(store->contents().anchor, std::nullopt);
    EXPECT_FALSE(store->listing(kRootInode));
    EXPECT_EQ(setAside().size(), 1u);
    bool logged = false;
    for (const LogRecord& record : log.records()) {
      // A single record must have the level, the words and the reason; finding them spread over
      // several would not do.
      logged = logged ||
               (record.level == "error" && record.message.find("set aside") != std::string::npos &&
                record.message.find(c.why) != std::string::npos);
    }
    EXPECT_TRUE(logged);
    // The new store works.
    next = kRootInode + 1;
    store->write({rootListing({fileItem("b", "root", "b")})});
    EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("b"));
    // The next case starts from an empty folder, and its damage may name inode 2, so the numbering
    // has to start there again.
    next = kRootInode + 1;
  }
}

TEST_F(TreeStoreTest, ARowItCannotTrustIsNeverReadAsAnItem) {
  // Listings are read when opened, not at start: a bad row then fails the read of its listing,
  // which the mount then lists from the daemon and writes anew.
  for (const char* damage : {"UPDATE items SET name = x'41'", "UPDATE items SET type = 'no.such'",
                             "UPDATE items SET size = 'big'", "UPDATE items SET members = -1"}) {
    SCOPED_TRACE(damage);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove_all(entry.path());
    }
    next = kRootInode + 1;
    // The temporary store is closed at the end of this statement, before the damage is done
    // through a connection of its own.
    open()->write({rootListing({fileItem("a", "root", "a")})});
    NorvaneSqlite::Database::open(file(), NorvaneSqlite::Database::Mode::readWrite).exec(damage);
    // The open itself must succeed here, in contrast to the damage that gets a whole store set
    // aside.
    auto store = open();
    EXPECT_ANY_THROW(store->listing(kRootInode));
    TreeChange relisted;
    relisted.listings.push_back({kRootInode, {{2, fileItem("a", "root", "a")}}});
    // Writing the listing replaces the bad row, and that is enough to make the folder readable
    // again.
    store->write({relisted});
    EXPECT_THAT(namesOf(*store->listing(kRootInode)), ElementsAre("a"));
  }
}

TEST_F(TreeStoreTest, APowerCutLeavesTheLastWholeChangeOrTheOneBefore) {
  // Each cut comes after a different number of changes; every reopen must find a store it
  // trusts, holding the changes up to one of them whole.
  for (int written = 1; written <= 3; ++written) {
    SCOPED_TRACE(written);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove_all(entry.path());
    }
    next = kRootInode + 1;
    {
      // Declared before the store, which uses it by name and must be closed while it still exists.
      PowerCutVfs vfs;
      auto store = open(vfs.name());
      store->write({rootListing({fileItem("a", "root", "a")})});
      // The listing of the root was change 1, so with written at 1 the loop does not run. Each
      // round adds one number, one item and the anchor of its round. After round 3 a whole store
      // has 3 numbers, 3 items and the anchor "a3".
      for (int round = 2; round <= written; ++round) {
        TreeChange change;
        Inode inode = next++;
        change.inodes = {{inode, "item-" + std::to_string(round)}};
        change.updated = {
            {inode, kRootInode,
             fileItem("item-" + std::to_string(round), "root", "n" + std::to_string(round))}};
        change.anchor = NSFileProviderSyncAnchor{"a" + std::to_string(round)};
        store->write({change});
      }
      // The store is still open when the power goes, so no orderly close comes before the cut.
      vfs.cut();
      store.reset();
    }
    // Opened without the special VFS, to see what an ordinary start finds on the disk.
    auto store = open();
    const auto& contents = store->contents();
    std::size_t kept = contents.inodes.size();
    ASSERT_LE(kept, static_cast<std::size_t>(written));
    // Even the first change may be lost. There must then be no anchor either, since an anchor
    // without its tree would hide the missing items from later updates.
    if (kept == 0) {
      EXPECT_FALSE(contents.anchor);
      continue;
    }
    // The anchor matches the changes kept, and so does the listing.
    EXPECT_EQ(contents.anchor, NSFileProviderSyncAnchor{"a" + std::to_string(kept)});
    EXPECT_EQ(store->listing(kRootInode)->size(), kept);
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
