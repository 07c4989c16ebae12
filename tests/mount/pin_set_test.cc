// Pins without FUSE or a store: an item is pinned itself, through a folder above it, or not; a
// pin of a folder reaches items seen under it later, and items moved out of it lose it. First
// the pin set alone, then through the mount state as listings and changes place the items.
#include "mount/pin_set.h"

#include <gmock/gmock.h>

#include "mount/mount_state.h"
#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using mount::Inode;
using mount::kRootInode;
using mount::MountState;
using mount::Pin;
using mount::PinSet;

// The tree of the cases: root 1 holds folder 2 and file 5; folder 2 holds folder 3 and file 6;
// folder 3 holds file 4.
PinSet tree() {
  PinSet pins;
  pins.load({}, {{2, kRootInode}, {5, kRootInode}, {3, 2}, {6, 2}, {4, 3}});
  return pins;
}

TEST(PinSetTest, AnItemIsPinnedItselfThroughAFolderAboveItOrNot) {
  struct Case {
    const char* name;
    std::vector<Inode> pinned;
    std::vector<Inode> unpinned;
    std::vector<std::pair<Inode, Pin>> expected;
  };
  const std::vector<Case> cases = {
      {"nothing pinned", {}, {}, {{2, Pin::none}, {4, Pin::none}, {kRootInode, Pin::none}}},
      {"a file", {6}, {}, {{6, Pin::direct}, {2, Pin::none}, {4, Pin::none}}},
      {"a folder reaches every depth",
       {2},
       {},
       {{2, Pin::direct},
        {3, Pin::inherited},
        {4, Pin::inherited},
        {6, Pin::inherited},
        {5, Pin::none},
        {kRootInode, Pin::none}}},
      {"the root reaches everything",
       {kRootInode},
       {},
       {{kRootInode, Pin::direct}, {5, Pin::inherited}, {4, Pin::inherited}}},
      {"a file under a pinned folder, pinned itself too",
       {2, 4},
       {},
       {{4, Pin::direct}, {3, Pin::inherited}}},
      {"unpinning a file pinned only through its folder leaves it inherited",
       {2},
       {4},
       {{4, Pin::inherited}, {2, Pin::direct}}},
      {"unpinning the folder", {2, 4}, {2}, {{2, Pin::none}, {3, Pin::none}, {4, Pin::direct}}},
      {"an item never seen", {2}, {}, {{99, Pin::none}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinSet pins = tree();
    for (Inode inode : c.pinned) EXPECT_TRUE(pins.pin(inode));
    for (Inode inode : c.unpinned) pins.unpin(inode);
    for (const auto& [inode, pin] : c.expected) EXPECT_EQ(pins.of(inode), pin) << inode;
  }
}

TEST(PinSetTest, MovesAndDeletionsChangeWhatIsInherited) {
  PinSet pins = tree();
  pins.pin(3);
  EXPECT_EQ(pins.of(4), Pin::inherited);
  pins.place(4, 2);  // moved out of the pinned folder
  EXPECT_EQ(pins.of(4), Pin::none);
  pins.place(5, 3);  // moved in
  EXPECT_EQ(pins.of(5), Pin::inherited);
  pins.remove(3);  // the pinned folder deleted: its pin goes
  EXPECT_EQ(pins.of(5), Pin::none);
  EXPECT_TRUE(pins.direct().empty());
  // Places that loop (two changes seen half-way) end the walk up instead of holding it.
  pins.place(2, 6);
  pins.place(6, 2);
  EXPECT_EQ(pins.of(6), Pin::none);
}

// Through the mount state: listings and changes place the items.
class StatePinsTest : public ::testing::Test {
 protected:
  Inode inodeNamed(Inode folder, const std::string& name) {
    auto listing = state.listing(folder);
    const mount::Entry* entry = listing ? listing->find(name) : nullptr;
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry->inode : 0;
  }

  MountState state{mount::Owner{0, 0}, dateFromSecondsSince1970(0)};
};

TEST_F(StatePinsTest, AFolderPinReachesItemsListedOrAddedLaterAndNotThoseMovedOut) {
  state.install(kRootInode, {folderItem("docs", "root", "docs"), fileItem("top", "root", "top")},
                state.epoch());
  Inode docs = inodeNamed(kRootInode, "docs");
  ASSERT_TRUE(state.setPin(docs, true));
  state.install(docs, {fileItem("a", "docs", "a.txt"), folderItem("sub", "docs", "sub")},
                state.epoch());
  Inode sub = inodeNamed(docs, "sub");
  state.install(sub, {fileItem("deep", "sub", "deep.txt")}, state.epoch());
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("a")));
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("deep")));
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("top")));
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("never-seen")));
  EXPECT_EQ(state.pinOf(docs), Pin::direct);
  EXPECT_EQ(state.pinOf(sub), Pin::inherited);

  // The changes feed: a file added in the pinned folder, one moved out, one moved in.
  state.apply({fileItem("new", "sub", "new.txt"), fileItem("deep", "root", "deep.txt"),
               fileItem("top", "sub", "top")},
              {});
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("new")));
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("deep")));
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("top")));
  // A whole folder moved out of the pinned one takes its files out with it.
  state.apply({folderItem("sub", "root", "sub")}, {});
  EXPECT_FALSE(state.pinned(NSFileProviderItemIdentifier("new")));

  // An expiry forgets the listings, not the pins nor where things are.
  state.expire();
  EXPECT_TRUE(state.pinned(NSFileProviderItemIdentifier("a")));
  // A deleted folder's pin goes with it.
  state.apply({}, {NSFileProviderItemIdentifier("docs")});
  EXPECT_EQ(state.pinOf(docs), Pin::none);
  EXPECT_TRUE(state.pinnedItems().empty());
}

}  // namespace
}  // namespace NorvaneFiles::testing
