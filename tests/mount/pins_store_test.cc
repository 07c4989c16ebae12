// Pins in the tree store: they come back after a reopen with the places of everything stored
// under them, so that the next start knows what is pinned before it lists anything; a deleted
// item's pin goes; a store of the schema before pins is taken up whole; and a pin set through the
// mount state is in the store when setPin returns.
#include <fcntl.h>
#include <gmock/gmock.h>

#include "mount/mount_state.h"
#include "mount/tree_store.h"
#include "platform/unique_fd.h"
#include "sqlite/database.h"
#include "support/mount_items.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

using mount::Inode;
using mount::kRootInode;
using mount::MountState;
using mount::Pin;
using mount::TreeChange;
using mount::TreeStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class PinsStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<TreeStore> open() {
    return std::make_unique<TreeStore>(folder.get(), dir.path());
  }
  // The tree of the tests: root 1 holds folder "docs" (2) and file "top" (3); docs holds folder
  // "sub" (4) and file "a" (5); sub holds file "deep" (6). Written at anchor "a1".
  TreeChange tree() {
    TreeChange change;
    change.inodes = {{2, "docs"}, {3, "top"}, {4, "sub"}, {5, "a"}, {6, "deep"}};
    change.listings = {
        {kRootInode,
         {{2, folderItem("docs", "root", "docs")}, {3, fileItem("top", "root", "top")}}},
        {2, {{4, folderItem("sub", "docs", "sub")}, {5, fileItem("a", "docs", "a")}}},
        {4, {{6, fileItem("deep", "sub", "deep")}}}};
    change.anchor = NSFileProviderSyncAnchor{"a1"};
    return change;
  }
  TreeChange pins(std::vector<Inode> pinned, std::vector<Inode> unpinned = {}) {
    TreeChange change;
    change.pinned = std::move(pinned);
    change.unpinned = std::move(unpinned);
    return change;
  }

  TempDir dir;
  UniqueFd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(PinsStoreTest, PinsComeBackWithThePlacesOfWhatIsUnderThem) {
  struct Case {
    const char* name;
    std::vector<TreeChange> changes;
    std::vector<Inode> pins;
    std::vector<std::pair<Inode, Inode>> places;
  };
  TreeChange deleted;
  deleted.deleted = {4};
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"a file", {pins({3})}, {3}, {{3, kRootInode}}},
      {"a folder", {pins({2})}, {2}, {{2, kRootInode}, {4, 2}, {5, 2}, {6, 4}}},
      {"the root",
       {pins({kRootInode})},
       {kRootInode},
       {{2, kRootInode}, {3, kRootInode}, {4, 2}, {5, 2}, {6, 4}}},
      {"pinned and unpinned", {pins({2, 6}), pins({}, {2})}, {6}, {{6, 4}}},
      {"a deleted item's pin goes", {pins({4, 5}), deleted}, {5}, {{5, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove_all(entry.path());
    }
    {
      auto store = open();
      store->write({tree()});
      store->write(c.changes);
    }
    auto store = open();
    EXPECT_FALSE(store->fresh());
    EXPECT_EQ(store->contents().pins, c.pins);
    EXPECT_THAT(store->contents().pinnedPlaces, ::testing::UnorderedElementsAreArray(c.places));
  }
}

TEST_F(PinsStoreTest, AStoreOfTheSchemaBeforePinsIsTakenUpWhole) {
  {
    auto store = open();
    TreeChange change = tree();
    change.accessed = {{5, 1234.5}};
    store->write({change});
  }
  {
    // What the schema before pins was: this one without its pins table.
    auto db = NorvaneSqlite::Database::open(dir.path() / "tree.db",
                                            NorvaneSqlite::Database::Mode::readWrite);
    db.exec("DROP TABLE pins; PRAGMA user_version = 3");
  }
  auto store = open();
  EXPECT_FALSE(store->fresh());
  EXPECT_EQ(store->contents().anchor, NSFileProviderSyncAnchor{"a1"});
  EXPECT_EQ(store->contents().inodes.size(), 5u);
  EXPECT_THAT(store->contents().folders,
              UnorderedElementsAre(Pair(kRootInode, false), Pair(2, false), Pair(4, false)));
  ASSERT_TRUE(store->listing(2));
  EXPECT_EQ(store->listing(2)->size(), 2u);
  EXPECT_EQ(store->lastAccess(5), 1234.5);
  EXPECT_THAT(store->contents().pins, IsEmpty());
  // And it keeps pins from now on.
  store->write({pins({2})});
  store = open();
  EXPECT_THAT(store->contents().pins, ElementsAre(2));
  auto db = NorvaneSqlite::Database::open(dir.path() / "tree.db",
                                          NorvaneSqlite::Database::Mode::readWrite);
  auto version = db.prepare("PRAGMA user_version");
  ASSERT_TRUE(version.step());
  EXPECT_EQ(version.integerAt(0), 4);
}

TEST_F(PinsStoreTest, APinSetThroughTheStateIsStoredWhenSetPinReturns) {
  open()->write({tree()});
  auto first = open();
  {
    MountState state(mount::Owner{0, 0}, dateFromSecondsSince1970(0), first.get());
    ASSERT_TRUE(state.setPin(4, true));
    ASSERT_TRUE(state.setPin(3, true));
    ASSERT_TRUE(state.setPin(3, false));
    // Read by another connection while this state lives: nothing waits for the state to end.
    auto seen = open();
    EXPECT_THAT(seen->contents().pins, ElementsAre(4));
  }
  // The next run knows, before listing anything, that what is under the pinned folder is pinned.
  auto next = open();
  MountState state(mount::Owner{0, 0}, dateFromSecondsSince1970(0), next.get());
  EXPECT_EQ(state.pinOf(4), Pin::direct);
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("deep")));
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("a")));
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("top")));
}

}  // namespace
}  // namespace NorvaneFiles::testing
