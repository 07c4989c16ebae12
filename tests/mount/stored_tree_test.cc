// The mount's tree across restarts, without FUSE: a MountState and its loader over a tree store
// in a temporary folder, made again for each "run". Folders listed in one run are shown by the
// next without asking the extension, under the same inode numbers; changes reach the store even
// for folders not opened in the run; an expired anchor leaves stale listings, shown while the
// daemon does not answer and listed again when it does.
#include <fcntl.h>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "mount/listing_loader.h"
#include "mount/mount_state.h"
#include "mount/tree_store.h"
#include "platform/unique_fd.h"
#include "sqlite/database.h"
#include "support/fake_extension.h"
#include "support/mount_items.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

using mount::Inode;
using mount::kRootInode;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> namesOf(const mount::Listing& listing) {
  std::vector<std::string> names;
  for (const mount::Entry& entry : listing.entries()) names.push_back(entry.name);
  return names;
}

// One run of the mount's tree: store, state and loader, over the folder of the test.
class MountRun {
 public:
  MountRun(int folder, const std::filesystem::path& shown, FakeExtension& extension,
           const std::atomic<bool>& answering)
      : store(folder, shown),
        state(mount::Owner{0, 0}, dateFromSecondsSince1970(0), &store),
        loader(
            extension, state, [] {}, [&answering] { return answering.load(); }) {}

  // The folder's listing through the loader, as a request of the kernel would get it.
  std::pair<std::shared_ptr<const mount::Listing>, int> list(Inode folder) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<std::shared_ptr<const mount::Listing>, int>> result;
    loader.withListing(folder, [&](std::shared_ptr<const mount::Listing> listing, int error) {
      std::lock_guard lock(mutex);
      result.emplace(std::move(listing), error);
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
  std::vector<std::string> names(Inode folder) {
    auto [listing, error] = list(folder);
    EXPECT_EQ(error, 0);
    return listing ? namesOf(*listing) : std::vector<std::string>{};
  }
  Inode inodeOf(Inode folder, const std::string& name) {
    auto [listing, error] = list(folder);
    const mount::Entry* entry = listing ? listing->find(name) : nullptr;
    EXPECT_NE(entry, nullptr) << name;
    return entry ? entry->inode : 0;
  }

  mount::TreeStore store;
  mount::MountState state;
  mount::ListingLoader loader;
};

class StoredTreeTest : public ::testing::Test {
 protected:
  std::unique_ptr<MountRun> start() {
    return std::make_unique<MountRun>(folder.get(), dir.path(), extension, answering);
  }

  TempDir dir;
  UniqueFd folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  FakeExtension extension;
  std::atomic<bool> answering = true;
};

TEST_F(StoredTreeTest, ListedFoldersComeBackUnderTheSameNumbersWithoutAsking) {
  extension.setListing(kRootContainerId,
                       {fileItem("a", "root", "a.txt"), folderItem("d", "root", "docs")});
  extension.setListing("d", {fileItem("x", "d", "x.txt"), fileItem("y", "d", "y.txt")});
  std::map<std::string, Inode> numbers;
  {
    auto run = start();
    numbers["a.txt"] = run->inodeOf(kRootInode, "a.txt");
    numbers["docs"] = run->inodeOf(kRootInode, "docs");
    numbers["x.txt"] = run->inodeOf(numbers["docs"], "x.txt");
    numbers["y.txt"] = run->inodeOf(numbers["docs"], "y.txt");
    run->state.currentAt(NSFileProviderSyncAnchor{"a1"});
  }
  ASSERT_EQ(extension.listings(), 2);
  // What the extension would say now differs: only the store is read.
  extension.setListing(kRootContainerId, {fileItem("other", "root", "other")});
  extension.setListing("d", {});
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    auto run = start();
    EXPECT_EQ(run->state.storedAnchor(), NSFileProviderSyncAnchor{"a1"});
    EXPECT_THAT(run->names(kRootInode), ElementsAre("a.txt", "docs"));
    EXPECT_THAT(run->names(numbers["docs"]), ElementsAre("x.txt", "y.txt"));
    for (const auto& [name, inode] : numbers) {
      Inode folder = name == "x.txt" || name == "y.txt" ? numbers["docs"] : kRootInode;
      EXPECT_EQ(run->inodeOf(folder, name), inode) << name;
      EXPECT_EQ(run->state.identifierOf(inode)->rawValue(),
                run->list(folder).first->find(name)->item->itemIdentifier().rawValue());
    }
  }
  EXPECT_EQ(extension.listings(), 2) << "no folder was listed again";
}

TEST_F(StoredTreeTest, ChangesReachTheStoreAndNumbersAreNeverGivenTwice) {
  extension.setListing(kRootContainerId, {folderItem("d", "root", "docs")});
  extension.setListing("d", {fileItem("x", "d", "x.txt"), fileItem("y", "d", "y.txt")});
  Inode docs, x;
  {
    auto run = start();
    docs = run->inodeOf(kRootInode, "docs");
    x = run->inodeOf(docs, "x.txt");
    run->inodeOf(docs, "y.txt");
    run->state.currentAt(NSFileProviderSyncAnchor{"a1"});
  }
  Inode created;
  {
    // Applied to a folder this run never opened: only the store holds its listing.
    auto run = start();
    run->state.apply({fileItem("z", "d", "z.txt"), fileItem("y", "d", "y-renamed.txt")},
                     {NSFileProviderItemIdentifier("x")});
    run->state.currentAt(NSFileProviderSyncAnchor{"a2"});
    EXPECT_THAT(run->names(docs), ElementsAre("y-renamed.txt", "z.txt"));
    created = run->inodeOf(docs, "z.txt");
  }
  auto run = start();
  EXPECT_EQ(run->state.storedAnchor(), NSFileProviderSyncAnchor{"a2"});
  EXPECT_THAT(run->names(docs), ElementsAre("y-renamed.txt", "z.txt"));
  EXPECT_EQ(run->inodeOf(docs, "z.txt"), created);
  EXPECT_GT(created, x) << "a number is never given again, not even a deleted item's";
  // The deleted item, should it come back, is the item it was.
  run->state.apply({fileItem("x", "d", "x.txt")}, {});
  EXPECT_EQ(run->inodeOf(docs, "x.txt"), x);
  EXPECT_EQ(extension.listings(), 2);
}

TEST_F(StoredTreeTest, StaleListingsAreShownUntilTheDaemonCanListThemAgain) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a"), fileItem("b", "root", "b")});
  {
    auto run = start();
    EXPECT_THAT(run->names(kRootInode), ElementsAre("a", "b"));
    run->state.expire();  // the anchor expired; a new one is taken
    run->state.currentAt(NSFileProviderSyncAnchor{"a2"});
    EXPECT_EQ(run->state.storedStale(kRootInode), true);
  }
  extension.setListing(kRootContainerId, {fileItem("b", "root", "b"), fileItem("c", "root", "c")});
  auto run = start();
  EXPECT_EQ(run->state.storedStale(kRootInode), true) << "stale across a restart";
  answering = false;
  EXPECT_THAT(run->names(kRootInode), ElementsAre("a", "b"));
  EXPECT_THAT(run->names(kRootInode), ElementsAre("a", "b"));
  EXPECT_EQ(extension.listings(), 1);

  // The daemon answers polls but cannot list: still the stale listing, no error.
  answering = true;
  extension.setListingError(
      kRootContainerId,
      NSError{NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable, {}});
  EXPECT_THAT(run->names(kRootInode), ElementsAre("a", "b"));
  EXPECT_EQ(extension.listings(), 2);

  // It lists: what went from the folder goes, and the listing is current again.
  extension.setListing(kRootContainerId, {fileItem("b", "root", "b"), fileItem("c", "root", "c")});
  EXPECT_THAT(run->names(kRootInode), ElementsAre("b", "c"));
  EXPECT_EQ(run->state.storedStale(kRootInode), false);
  EXPECT_THAT(run->names(kRootInode), ElementsAre("b", "c"));
  EXPECT_EQ(extension.listings(), 3);
  run.reset();
  run = start();
  EXPECT_EQ(run->state.storedStale(kRootInode), false);
  EXPECT_THAT(run->names(kRootInode), ElementsAre("b", "c"));
  EXPECT_EQ(extension.listings(), 3);
}

TEST_F(StoredTreeTest, NumbersShownByARunThatDiedBeforeWritingThemAreNeverGivenAgain) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a")});
  Inode shown;
  {
    auto run = start();
    run->inodeOf(kRootInode, "a");
    run->state.apply({fileItem("b", "root", "b")}, {});
    shown = run->inodeOf(kRootInode, "b");
    run->state.currentAt(NSFileProviderSyncAnchor{"a1"});
  }
  // As if the run was killed before its writer wrote "b": its number was shown, never stored.
  {
    mount::TreeStore store(folder.get(), dir.path());
    mount::TreeChange forget;
    forget.deleted = {shown};
    store.write({forget});
  }
  NorvaneSqlite::Database::open(dir.path() / "tree.db", NorvaneSqlite::Database::Mode::readWrite)
      .exec("DELETE FROM inodes WHERE identifier = 'b'");
  auto run = start();
  run->state.apply({fileItem("c", "root", "c")}, {});
  EXPECT_NE(run->inodeOf(kRootInode, "c"), shown);
  EXPECT_GT(run->inodeOf(kRootInode, "c"), shown);
}

TEST_F(StoredTreeTest, AccessTimesGoToTheStoreWithTheNextChangeAndGoWithTheirItem) {
  extension.setListing(kRootContainerId, {fileItem("a", "root", "a"), fileItem("b", "root", "b")});
  auto run = start();
  Inode a = run->inodeOf(kRootInode, "a");
  run->state.waitForStore();
  run->state.accessed(a);
  run->state.waitForStore();
  EXPECT_EQ(run->store.lastAccess(a), std::nullopt) << "an open writes nothing by itself";
  run->state.currentAt(NSFileProviderSyncAnchor{"a1"});  // as every poll does
  run->state.waitForStore();
  std::optional<double> first = run->store.lastAccess(a);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0);
  run->state.apply({}, {NSFileProviderItemIdentifier("a")});
  run->state.waitForStore();
  EXPECT_EQ(run->store.lastAccess(a), std::nullopt);
}

TEST_F(StoredTreeTest, AFolderNeverListedFailsAtOnceWhileTheDaemonIsAway) {
  extension.setListing(kRootContainerId, {folderItem("d", "root", "docs")});
  Inode docs;
  {
    auto run = start();
    docs = run->inodeOf(kRootInode, "docs");
    run->state.currentAt(NSFileProviderSyncAnchor{"a1"});
  }
  extension.setListingError(
      "d", NSError{NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable, {}});
  auto run = start();
  answering = false;
  EXPECT_THAT(run->names(kRootInode), ElementsAre("docs"));
  auto [listing, error] = run->list(docs);
  EXPECT_EQ(listing, nullptr);
  EXPECT_EQ(error, EIO);
}

}  // namespace
}  // namespace NorvaneFiles::testing
