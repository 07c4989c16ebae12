// The mount's model of the tree without FUSE: inode numbers, lookup counts, listings and their
// names, and the extension's changes applied to them with the kernel notifications they give.
#include "mount/mount_state.h"

#include <gmock/gmock.h>

#include "support/fake_clock.h"
#include "support/log_recorder.h"
#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using mount::Entry;
using mount::Inode;
using mount::kRootInode;
using mount::MountState;
using Kind = mount::KernelNotification::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Gives the names in the listing's own order, so the tests that use ElementsAre check the order of
// the entries as well.
std::vector<std::string> namesOf(const mount::Listing& listing) {
  std::vector<std::string> names;
  for (const Entry& entry : listing.entries()) names.push_back(entry.name);
  return names;
}

class MountStateTest : public ::testing::Test {
 protected:
  // The inode of the entry called NAME in FOLDER's listing.
  Inode inodeNamed(Inode folder, const std::string& name) {
    auto listing = state.listing(folder);
    // A folder without a kept listing and a name that is not in it end the same way: the
    // expectation fails and 0 is returned, so the test goes on without dereferencing null.
    const Entry* entry = listing ? listing->find(name) : nullptr;
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry->inode : 0;
  }
  // Lists a folder and gives the kernel an entry for each of `names` in it.
  std::shared_ptr<const mount::Listing> list(Inode folder, std::vector<ItemPointer> items,
                                             std::vector<std::string> entered = {}) {
    // Installing at the current epoch means that no change can have come in between, so the
    // listing is not refused as stale. Each name in `entered` must be among the items, because the
    // result of find is dereferenced. Items not named there get an inode but no lookup, so the
    // kernel does not hold them.
    auto listing = state.install(folder, std::move(items), state.epoch());
    for (const std::string& name : entered) state.enter(folder, *listing, *listing->find(name));
    return listing;
  }

  // The owner and the date are odd values on purpose of checking: 1234, 5678 and 500 turn up again
  // in the attributes test.
  MountState state{mount::Owner{1234, 5678}, dateFromSecondsSince1970(500)};
};

TEST_F(MountStateTest, InodesAreStablePerIdentifierAndNeverReused) {
  // The root has its inode and identifier before anything has been listed.
  EXPECT_EQ(state.identifierOf(kRootInode)->rawValue(), kRootContainerId);
  auto listing = list(kRootInode, {fileItem("a", "root", "a.txt"), folderItem("b", "root", "b")});
  Inode a = inodeNamed(kRootInode, "a.txt");
  Inode b = inodeNamed(kRootInode, "b");
  EXPECT_NE(a, kRootInode);
  EXPECT_NE(a, b);
  state.enter(kRootInode, *listing, *listing->find("a.txt"));
  // Takes back the one lookup that enter gave, so the kernel no longer holds the node.
  state.forget(a, 1);
  // Listed again after the kernel forgot it, the item keeps its number.
  state.expire();
  // The item "a" returns under another name and in another position, so its old number can only
  // come from its identifier.
  list(kRootInode, {folderItem("b", "root", "b"), fileItem("a", "root", "renamed.txt")});
  EXPECT_EQ(inodeNamed(kRootInode, "renamed.txt"), a);
  EXPECT_EQ(inodeNamed(kRootInode, "b"), b);
  EXPECT_EQ(state.identifierOf(a)->rawValue(), "a");
  EXPECT_FALSE(state.identifierOf(999).has_value());
}

TEST_F(MountStateTest, LookupCountsFollowEntriesAndForgets) {
  auto listing = list(kRootInode, {fileItem("a", "root", "a.txt")});
  const Entry& entry = *listing->find("a.txt");
  EXPECT_FALSE(state.attributes(entry.inode)) << "not held before an entry is replied";
  state.enter(kRootInode, *listing, entry);
  state.enter(kRootInode, *listing, entry);
  state.enter(kRootInode, *listing, entry);
  // Three entries were replied, so forgetting two leaves a count of 1 and the node stays.
  state.forget(entry.inode, 2);
  EXPECT_TRUE(state.attributes(entry.inode)) << "one lookup left";
  // With 1 left, forgetting 5 must stop at zero. An unsigned count that wrapped around would keep
  // the node for good.
  state.forget(entry.inode, 5);  // a batch forget larger than the count
  EXPECT_FALSE(state.attributes(entry.inode));
  state.forget(entry.inode, 1);  // a forget for a node already gone changes nothing
  state.forget(kRootInode, 100);
  EXPECT_TRUE(state.attributes(kRootInode)) << "the root is held for good";
  // The root alone remains: the file's node went away with its last lookup.
  EXPECT_EQ(state.nodeCount(), 1u);
}

TEST_F(MountStateTest, AttributesComeFromTheItems) {
  // The size is 12289 bytes, one more than three blocks of 4096. The fraction .25 is exact in
  // binary, so the nanoseconds can be compared for equality with 250000000.
  auto listing = list(kRootInode, {fileItem("f", "root", "f.bin", 4096 * 3 + 1, 1700000000.25),
                                   folderItem("d", "root", "d", 1600000000)});
  struct stat file = *state.enter(kRootInode, *listing, *listing->find("f.bin"));
  // Files and folders carry read permissions but no write bits, for owner, group and others alike.
  EXPECT_EQ(file.st_mode, S_IFREG | 0444);
  EXPECT_EQ(file.st_size, 4096 * 3 + 1);
  EXPECT_EQ(file.st_blocks, 0);
  EXPECT_EQ(file.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(file.st_mtim.tv_nsec, 250000000);
  EXPECT_EQ(file.st_uid, 1234u);
  EXPECT_EQ(file.st_gid, 5678u);
  EXPECT_EQ(file.st_ino, inodeNamed(kRootInode, "f.bin"));
  struct stat folder = *state.enter(kRootInode, *listing, *listing->find("d"));
  EXPECT_EQ(folder.st_mode, S_IFDIR | 0555);
  EXPECT_EQ(folder.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(state.attributes(kRootInode)->st_mode, S_IFDIR | 0555);
  EXPECT_EQ(state.attributes(kRootInode)->st_mtim.tv_sec, 500) << "the root before any change";
}

TEST_F(MountStateTest, DatesPastWhatTheKernelCanSayAreClamped) {
  // These dates are far outside a 64-bit count of seconds, and converting such a double to an
  // integer is undefined in C++, so the value has to be limited before the conversion.
  auto listing = list(kRootInode, {fileItem("far", "root", "far", 1, 1e300),
                                   fileItem("before", "root", "before", 1, -1e300)});
  struct stat far = *state.enter(kRootInode, *listing, *listing->find("far"));
  struct stat before = *state.enter(kRootInode, *listing, *listing->find("before"));
  // The largest 64-bit value is about 9.22e18. The bound of 9e18 accepts a clamp somewhat short of
  // that limit, yet still proves that the date stayed far in the future.
  EXPECT_GT(far.st_mtim.tv_sec, 9'000'000'000'000'000'000);
  EXPECT_LT(before.st_mtim.tv_sec, -9'000'000'000'000'000'000);
}

TEST_F(MountStateTest, NamesThatCannotBeFileNamesAreLeftOutAndLoggedOnce) {
  LogRecorder log;
  // Items 1 to 6 cannot be file names. The one with a NUL is built with an explicit length of 8,
  // as the literal would otherwise end at the NUL. The names of 256 and 255 characters sit on
  // either side of the limit, and the last item shows that text outside ASCII is fine.
  std::vector<ItemPointer> items = {
      fileItem("1", "root", ""),
      fileItem("2", "root", "."),
      fileItem("3", "root", ".."),
      fileItem("4", "root", "a/b"),
      fileItem("5", "root", std::string("nul\0byte", 8)),
      fileItem("6", "root", std::string(256, 'x')),
      fileItem("7", "root", std::string(255, 'y')),
      fileItem("8", "root", "ünïcödé ✓.txt"),
  };
  auto listing = list(kRootInode, items);
  EXPECT_THAT(namesOf(*listing), ElementsAre(std::string(255, 'y'), "ünïcödé ✓.txt"));
  list(kRootInode, items);  // listed again: nothing new to say
  // One record for each of the six names left out. The second listing of the same items adds none,
  // so the count does not become 12.
  EXPECT_EQ(log.records().size(), 6u);
  for (const LogRecord& record : log.records()) {
    EXPECT_EQ(record.level, "error");
    EXPECT_EQ(record.category, "mount");
  }
}

TEST_F(MountStateTest, ItemsSharingANameAreAllReachable) {
  // Three pairs cover the places an alias can put its identifier: before the extension of a file,
  // at the end of a folder's name, and at the end of ".hidden", whose leading dot does not start
  // an extension. Aliases keep their item's place in the listing, so "report (9).pdf" comes first.
  auto listing =
      list(kRootInode, {fileItem("9", "root", "report.pdf"), fileItem("12", "root", "report.pdf"),
                        folderItem("30", "root", "notes"), folderItem("4", "root", "notes"),
                        fileItem("5", "root", ".hidden"), fileItem("6", "root", ".hidden")});
  // The smallest identifier as text ("12" before "9", "30" before "4") keeps the name; the others
  // show theirs before the extension.
  EXPECT_THAT(namesOf(*listing), ElementsAre("report (9).pdf", "report.pdf", "notes", "notes (4)",
                                             ".hidden", ".hidden (6)"));
  EXPECT_EQ(state.identifierOf(listing->find("report.pdf")->inode)->rawValue(), "12");
  EXPECT_EQ(state.identifierOf(listing->find("notes")->inode)->rawValue(), "30");
}

TEST_F(MountStateTest, AnAliasNeverTakesTheNameOfAnotherItem) {
  // Item "1" keeps "a.txt" because its identifier is the smaller one. Item "2" would become "a
  // (2).txt", but that is the real name of item "3", so "2" is left out and two entries remain of
  // three.
  auto listing = list(kRootInode, {fileItem("2", "root", "a.txt"), fileItem("1", "root", "a.txt"),
                                   fileItem("3", "root", "a (2).txt")});
  EXPECT_THAT(namesOf(*listing), ElementsAre("a.txt", "a (2).txt"));
  EXPECT_EQ(state.identifierOf(listing->find("a (2).txt")->inode)->rawValue(), "3");
}

TEST_F(MountStateTest, AListingLoadedAcrossAChangeIsRefused) {
  // The epoch is only read here, not taken with beginLoad, so the change that follows makes
  // install refuse the listing: it returns null and keeps nothing.
  std::uint64_t since = state.epoch();
  state.apply({fileItem("a", "root", "a.txt")}, {});
  EXPECT_EQ(state.install(kRootInode, {}, since), nullptr);
  EXPECT_EQ(state.listing(kRootInode), nullptr);
  EXPECT_NE(state.install(kRootInode, {}, state.epoch()), nullptr);
  // An empty change set is no change.
  since = state.epoch();
  state.apply({}, {});
  // The epoch must stay put for an empty change set, or every idle poll would make a listing being
  // loaded at that moment look stale.
  EXPECT_EQ(state.epoch(), since);
}

TEST_F(MountStateTest, AnOlderSnapshotNeverReplacesANewerItem) {
  auto old = list(kRootInode, {fileItem("f", "root", "grow.txt", 4), fileItem("g", "root", "g.txt"),
                               fileItem("r", "root", "before.txt")});
  // A reference into the old snapshot. It stays valid after the changes below because `old` still
  // owns that listing.
  const Entry& grown = *old->find("grow.txt");
  state.enter(kRootInode, *old, grown);
  state.apply({fileItem("f", "root", "grow.txt", 12), fileItem("r", "root", "after.txt")},
              {NSFileProviderItemIdentifier("g")});

  // An open folder still reads the old snapshot: what is still so is given as it is now.
  auto entered = state.enter(kRootInode, *old, grown);
  ASSERT_TRUE(entered);
  // The old snapshot says 4 bytes, but the reply carries the 12 of the current item. Replying with
  // 4 would take the kernel back to a size that has been replaced.
  EXPECT_EQ(entered->st_size, 12);
  EXPECT_EQ(state.attributes(grown.inode)->st_size, 12);
  EXPECT_FALSE(state.enter(kRootInode, *old, *old->find("g.txt"))) << "deleted since";
  EXPECT_FALSE(state.enter(kRootInode, *old, *old->find("before.txt"))) << "renamed since";
  state.expire();
  // After an expiry there is nothing left to check the old entry against, so even an entry that
  // was good a moment ago is refused.
  EXPECT_FALSE(state.enter(kRootInode, *old, grown)) << "no listing is current";
}

// The listing passed as the third argument is a fallback. While the folder has a kept listing,
// that one answers, whatever the caller loaded or still holds.
TEST_F(MountStateTest, ALookupAnswersFromTheCurrentListing) {
  auto old = list(kRootInode, {fileItem("f", "root", "f.txt", 4)});
  state.apply({fileItem("f", "root", "f.txt", 12), fileItem("n", "root", "new.txt")}, {});
  auto found = state.lookup(kRootInode, "f.txt", *old);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attributes.st_size, 12);
  // "new.txt" is missing from the old listing that is passed in, so this can only be answered from
  // the kept one.
  EXPECT_TRUE(state.lookup(kRootInode, "new.txt", *old));
  EXPECT_FALSE(state.lookup(kRootInode, "missing.txt", *old));
  // A listing just loaded answers for a folder that has none kept.
  auto loaded = state.install(kRootInode, {fileItem("f", "root", "f.txt", 20)}, state.epoch());
  // The expiry drops the kept listing but not `loaded`, so the next lookup has to fall back on it
  // and finds the size of 20.
  state.expire();
  found = state.lookup(kRootInode, "f.txt", *loaded);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->attributes.st_size, 20);
}

TEST_F(MountStateTest, ChangesAppliedDuringALoadAreAppliedToWhatItBrings) {
  list(kRootInode, {folderItem("D", "root", "D"), folderItem("E", "root", "E")}, {"D"});
  Inode d = inodeNamed(kRootInode, "D");
  // beginLoad and endLoad enclose the load. Changes applied between them are replayed on the items
  // that install is given, where a listing with a plain epoch would be refused.
  std::uint64_t since = state.beginLoad();
  // One change of each kind while D loads: "n" is created, "u" grows from 1 to 5, "m" moves to E
  // and "x" is deleted. The load still brings u, m, x and k as they were before, so the result
  // must be u, k and then n at the end.
  state.apply({fileItem("n", "D", "new.txt"), fileItem("u", "D", "u.txt", 5),
               fileItem("m", "E", "moved.txt")},
              {NSFileProviderItemIdentifier("x")});
  auto listing = state.install(d,
                               {fileItem("u", "D", "u.txt", 1), fileItem("m", "D", "m.txt"),
                                fileItem("x", "D", "x.txt"), fileItem("k", "D", "kept.txt")},
                               since);
  state.endLoad(since);
  ASSERT_NE(listing, nullptr);
  EXPECT_THAT(namesOf(*listing), ElementsAre("u.txt", "kept.txt", "new.txt"));
  EXPECT_EQ(listing->find("u.txt")->item->documentSize(), 5);
  EXPECT_EQ(state.listing(d), listing);

  // A load across an expiry is refused; a listing of a folder deleted meanwhile is not kept.
  since = state.beginLoad();
  state.expire();
  // An expiry names no single changes that could be replayed, so unlike the change set above it
  // makes the load useless and install returns null.
  EXPECT_EQ(state.install(d, {}, since), nullptr);
  state.endLoad(since);
  since = state.beginLoad();
  state.apply({}, {NSFileProviderItemIdentifier("D")});
  // The folder is gone, yet the result is not null, so those who waited for the load can still be
  // answered. It is just not kept, as the last check shows.
  EXPECT_NE(state.install(d, {fileItem("k", "D", "kept.txt")}, since), nullptr);
  state.endLoad(since);
  EXPECT_EQ(state.listing(d), nullptr);
}

TEST_F(MountStateTest, AMoveTakesTheItemToItsNewFolderAndName) {
  // Stops the clock at 2000, the modification time that both folders must show after the move.
  FakeClock clock({2000});
  list(kRootInode, {folderItem("A", "root", "A"), folderItem("B", "root", "B")}, {"A", "B"});
  Inode a = inodeNamed(kRootInode, "A");
  Inode b = inodeNamed(kRootInode, "B");
  list(a, {fileItem("f", "A", "old.txt")}, {"old.txt"});
  list(b, {fileItem("g", "B", "other.txt")});
  Inode f = inodeNamed(a, "old.txt");

  // The item changes its folder, name and size in one step but keeps its inode, so the kernel's
  // node for it stays valid.
  auto notes = state.apply({fileItem("f", "B", "new.txt", 77)}, {});

  EXPECT_THAT(namesOf(*state.listing(a)), IsEmpty());
  EXPECT_THAT(namesOf(*state.listing(b)), ElementsAre("other.txt", "new.txt"));
  EXPECT_EQ(inodeNamed(b, "new.txt"), f);
  EXPECT_EQ(state.attributes(f)->st_size, 77);
  // The fields are kind, inode, parent and name. Entry notifications leave the inode 0 and name a
  // place in a folder: the old name must go, and so must a remembered "no such file" for the new
  // one.
  EXPECT_THAT(notes, UnorderedElementsAre(mount::KernelNotification{Kind::contents, f, 0, {}},
                                          mount::KernelNotification{Kind::contents, a, 0, {}},
                                          mount::KernelNotification{Kind::contents, b, 0, {}},
                                          mount::KernelNotification{Kind::entry, 0, a, "old.txt"},
                                          mount::KernelNotification{Kind::entry, 0, b, "new.txt"}));
  // Both folders' modification times moved, so the kernel's readdir caches go stale.
  EXPECT_EQ(state.attributes(a)->st_mtim.tv_sec, 2000);
  EXPECT_EQ(state.attributes(b)->st_mtim.tv_sec, 2000);
}

TEST_F(MountStateTest, AMoveIntoAFolderNotListedDropsTheOldEntry) {
  // The kernel holds both folders, but B gets no listing in this test.
  list(kRootInode, {folderItem("A", "root", "A"), folderItem("B", "root", "B")}, {"A", "B"});
  Inode a = inodeNamed(kRootInode, "A");
  Inode b = inodeNamed(kRootInode, "B");
  list(a, {fileItem("f", "A", "f.txt")}, {"f.txt"});
  Inode f = inodeNamed(a, "f.txt");

  auto notes = state.apply({fileItem("f", "B", "moved.txt")}, {});
  // There is no contents notification for B, as it has no listing that changed. The entry
  // "moved.txt" is still dropped, since the kernel may have looked that name up in vain before.
  EXPECT_THAT(notes, UnorderedElementsAre(mount::KernelNotification{Kind::contents, f, 0, {}},
                                          mount::KernelNotification{Kind::contents, a, 0, {}},
                                          mount::KernelNotification{Kind::entry, 0, b, "moved.txt"},
                                          mount::KernelNotification{Kind::entry, 0, a, "f.txt"}));
  // Moved on again, it is dropped from where the kernel would find it now.
  notes = state.apply({fileItem("f", "root", "top.txt")}, {});
  // B was not listed at any time, so the state must have noted the item's new place from the first
  // move. Dropping "f.txt" in A again would leave the entry in B behind.
  EXPECT_THAT(notes,
              ::testing::Contains(mount::KernelNotification{Kind::entry, 0, b, "moved.txt"}));
}

TEST_F(MountStateTest, CreationsAndDeletionsChangeTheListings) {
  list(kRootInode,
       {fileItem("gone", "root", "gone.txt"), folderItem("D", "root", "D"),
        fileItem("kept", "root", "kept.txt")},
       {"gone.txt", "D"});
  Inode gone = inodeNamed(kRootInode, "gone.txt");
  Inode d = inodeNamed(kRootInode, "D");
  // D gets a listing, but "inner.txt" is not entered, so deleting D below brings no notification
  // for it.
  list(d, {fileItem("inner", "D", "inner.txt")});

  // Deleting an identifier that was not seen before is allowed and leaves no trace in the
  // notifications.
  auto notes = state.apply({fileItem("new", "root", "new.txt")},
                           {NSFileProviderItemIdentifier("gone"), NSFileProviderItemIdentifier("D"),
                            NSFileProviderItemIdentifier("never-seen")});

  EXPECT_THAT(namesOf(*state.listing(kRootInode)), ElementsAre("kept.txt", "new.txt"));
  EXPECT_EQ(state.listing(d), nullptr) << "a deleted folder's listing goes with it";
  EXPECT_TRUE(state.attributes(gone)) << "the kernel may still name a deleted node";
  // A deletion, unlike an entry notification, carries the child's inode as well as its parent and
  // name. "kept.txt" did not change and is not mentioned.
  EXPECT_THAT(notes, UnorderedElementsAre(
                         mount::KernelNotification{Kind::contents, kRootInode, 0, {}},
                         mount::KernelNotification{Kind::entry, 0, kRootInode, "new.txt"},
                         mount::KernelNotification{Kind::deletion, gone, kRootInode, "gone.txt"},
                         mount::KernelNotification{Kind::deletion, d, kRootInode, "D"}));
}

TEST_F(MountStateTest, ChangesToFoldersNotListedReachOnlyHeldNodes) {
  list(kRootInode, {folderItem("D", "root", "D"), fileItem("f", "root", "f.txt")}, {"D", "f.txt"});
  Inode d = inodeNamed(kRootInode, "D");
  Inode f = inodeNamed(kRootInode, "f.txt");
  // A file created in D, which is not listed: only the negative entry may need to go. The
  // folder's own update changes its attributes only.
  auto notes = state.apply({fileItem("x", "D", "x.txt"), folderItem("D", "root", "D", 3000),
                            fileItem("f", "root", "f.txt", 99)},
                           {});
  EXPECT_EQ(state.listing(d), nullptr);
  // D's own update gives `attributes`, not `contents`, because a new date on a folder does not
  // change what is in it. The updated file gives `contents`, as its data may differ, and so does
  // the root, whose listing holds the changed items.
  EXPECT_THAT(notes,
              UnorderedElementsAre(mount::KernelNotification{Kind::entry, 0, d, "x.txt"},
                                   mount::KernelNotification{Kind::attributes, d, 0, {}},
                                   mount::KernelNotification{Kind::contents, f, 0, {}},
                                   mount::KernelNotification{Kind::contents, kRootInode, 0, {}}));
  EXPECT_EQ(state.attributes(f)->st_size, 99);
}

TEST_F(MountStateTest, ARenameToANameInUseMakesAnAlias) {
  list(kRootInode, {fileItem("1", "root", "a.txt"), fileItem("2", "root", "b.txt")});
  // Item "1" has the smaller identifier and keeps the name, so the renamed item "2" shows up as "a
  // (2).txt".
  state.apply({fileItem("2", "root", "a.txt")}, {});
  EXPECT_THAT(namesOf(*state.listing(kRootInode)), ElementsAre("a.txt", "a (2).txt"));
  // Names are worked out again after each change: with "1" gone nothing competes for "a.txt", and
  // item "2" loses its alias. The last check makes sure that it is "2" that is left.
  state.apply({}, {NSFileProviderItemIdentifier("1")});
  EXPECT_THAT(namesOf(*state.listing(kRootInode)), ElementsAre("a.txt"));
  EXPECT_EQ(state.identifierOf(inodeNamed(kRootInode, "a.txt"))->rawValue(), "2");
}

TEST_F(MountStateTest, AFreshListingTakesAMovedItemOutOfAStaleOne) {
  list(kRootInode, {folderItem("A", "root", "A"), folderItem("B", "root", "B")});
  Inode a = inodeNamed(kRootInode, "A");
  Inode b = inodeNamed(kRootInode, "B");
  // No change set reports this move; the state learns of it only from B's listing. The newer
  // listing wins, so the item is taken out of A and is not shown in two folders at once.
  list(a, {fileItem("f", "A", "f.txt")});
  list(b, {fileItem("f", "B", "f.txt")});  // moved since A was listed
  EXPECT_THAT(namesOf(*state.listing(a)), IsEmpty());
  EXPECT_THAT(namesOf(*state.listing(b)), ElementsAre("f.txt"));
}

TEST_F(MountStateTest, ExpiryDropsEveryListingAndEveryEntryTheKernelHolds) {
  list(kRootInode, {folderItem("D", "root", "D"), fileItem("f", "root", "f.txt")}, {"D", "f.txt"});
  Inode d = inodeNamed(kRootInode, "D");
  Inode f = inodeNamed(kRootInode, "f.txt");
  list(d, {fileItem("g", "D", "g.txt")}, {"g.txt"});
  Inode g = inodeNamed(d, "g.txt");
  std::uint64_t before = state.epoch();

  auto notes = state.expire();

  EXPECT_EQ(state.listing(kRootInode), nullptr);
  EXPECT_EQ(state.listing(d), nullptr);
  // The higher epoch is what makes a load that began before the expiry fail when it is installed.
  EXPECT_GT(state.epoch(), before);
  // Four nodes are held, the root, D, f and g, and each gets a contents notification. There are
  // only three entry notifications, because the root has no name in a parent folder.
  EXPECT_THAT(notes,
              UnorderedElementsAre(mount::KernelNotification{Kind::contents, kRootInode, 0, {}},
                                   mount::KernelNotification{Kind::contents, d, 0, {}},
                                   mount::KernelNotification{Kind::contents, f, 0, {}},
                                   mount::KernelNotification{Kind::contents, g, 0, {}},
                                   mount::KernelNotification{Kind::entry, 0, kRootInode, "D"},
                                   mount::KernelNotification{Kind::entry, 0, kRootInode, "f.txt"},
                                   mount::KernelNotification{Kind::entry, 0, d, "g.txt"}));
}

}  // namespace
}  // namespace NorvaneFiles::testing
