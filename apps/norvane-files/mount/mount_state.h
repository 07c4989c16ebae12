// Everything the mount knows of the tree: the kernel's nodes (NodeTable), the kept listings
// (ListingCache) and when each folder's listing last changed. Request handlers read it and
// record the entries they reply; the change poller applies the extension's changes to it. Each
// change gives the kernel notifications to send, never sent from here.
//
// With a tree store, the tree outlives the mount: the inode numbers and the folders listed are
// taken from the store at start, a stored listing is read when its folder is first needed, and
// every change is queued for the store's writer (never written by the thread that made it).
// A stored listing is stale once the anchor it was current at expired: shown while the daemon
// cannot be asked, listed again when it can.
//
// It also keeps the pins (PinSet): which items are pinned, and the folder of every item seen, in
// a listing or a change, so that a folder's pin reaches what is under it. A pin survives an
// expiry, as the places do; a deleted item's pin goes with it.
//
// Thread-safe: one mutex guards it all, and nothing inside calls out while holding it (except
// the log and the writer's queue).
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mount/attributes.h"
#include "mount/kernel_notification.h"
#include "mount/listing_cache.h"
#include "mount/node_table.h"
#include "mount/pin_set.h"
#include "mount/tree_store.h"
#include "mount/tree_writer.h"

namespace NorvaneFiles::mount {

class MountState {
 public:
  // `store`, when given, must outlive the state; what it holds is shown from the start.
  MountState(Owner owner, Date mounted, TreeStore* store = nullptr);
  ~MountState();

  // The identifier of a node the kernel may name, or nothing for an inode never given out.
  std::optional<NSFileProviderItemIdentifier> identifierOf(Inode inode) const;
  // The item's path below the mount point ("folder/file"), from the listings kept and the
  // entries the kernel was given; nothing when some folder on the way is not known.
  std::optional<std::string> pathOf(Inode inode) const;
  std::shared_ptr<const Listing> listing(Inode folder) const;

  // Counts the changes applied; a listing loaded across a change may miss it.
  std::uint64_t epoch() const;
  // A load of a listing begins: the changes applied from now on are kept until endLoad, so that
  // install can apply them to what the load brings. Gives the epoch to install with.
  std::uint64_t beginLoad();
  void endLoad(std::uint64_t since);
  // Keeps the items the extension listed for `folder`, loaded from epoch `since` (beginLoad, or
  // epoch() when nothing changes meanwhile). The changes applied since then are applied to the
  // items first: the enumeration may predate them. Gives the new listing, or nothing when the
  // anchor expired since (load again: the listing may predate the new anchor). A listing of a
  // folder deleted meanwhile is given but not kept. An item that another kept listing shows is
  // taken out of that one: it moved.
  // `fromStore`: the items were read from the tree store, which needs no write for them.
  std::shared_ptr<const Listing> install(Inode folder, std::vector<ItemPointer> items,
                                         std::uint64_t since, bool fromStore = false);

  // The tree store's side. Whether `folder` has a stored listing, and if so whether it is stale.
  std::optional<bool> storedStale(Inode folder) const;
  // The folder's stored listing as the store holds it once every change made so far is written;
  // nothing when there is none or the store cannot be read. Call between beginLoad and endLoad,
  // and install the items from the epoch beginLoad gave.
  std::optional<std::vector<ItemPointer>> storedListing(Inode folder);
  // The sync anchor the stored tree was current at when the mount started.
  std::optional<NSFileProviderSyncAnchor> storedAnchor() const;
  // The tree is now current at `anchor`: recorded once the changes made before are.
  void currentAt(const NSFileProviderSyncAnchor& anchor);
  // The item was opened: its access time goes to the store with the next change (a poll makes
  // one), not at once.
  void accessed(Inode inode);
  // Waits until every change made so far is in the store (or the store failed); true when it is
  // there, or there is no store.
  bool waitForStore();

  // Pins. The item's pin: its own, one through a folder above it, or none.
  Pin pinOf(Inode inode) const;
  // Whether the item is pinned, directly or through a folder above it; false for an item never
  // given a number. Takes the state's mutex only (and the state calls nothing out while holding
  // it), so any thread may ask, whatever locks of its own it holds.
  bool pinned(const NSFileProviderItemIdentifier& item) const;
  // Pins the item directly, or takes its direct pin away, and returns once the store has the
  // change: true then (or when there is no store); false when the store failed, and the pin is
  // then as it was.
  bool setPin(Inode inode, bool pinned);
  // The items pinned directly.
  std::vector<Inode> pinnedItems() const;
  // The folder holding the item as last seen; nothing for the root or an item never seen.
  std::optional<Inode> folderHolding(Inode inode) const;

  // The kernel is given `entry` of `listing`, a listing of `parent` (an open folder's may be
  // older than the current one): its lookup count goes up by one. Gives the attributes of the
  // item as known now; nothing when the current listing no longer shows that item under that
  // name, so that an older snapshot never replaces a newer item.
  std::optional<struct stat> enter(Inode parent, const Listing& listing, const Entry& entry);
  // Looks `name` up in the current listing of `parent` (or in `loaded`, just brought, when the
  // folder has none kept) and enters what it finds; nothing when there is no such name.
  struct Found {
    Inode inode;
    struct stat attributes;
  };
  std::optional<Found> lookup(Inode parent, std::string_view name, const Listing& loaded);
  // The attributes of a node the kernel holds; nothing for one it does not.
  std::optional<struct stat> attributes(Inode inode) const;
  // The kernel dropped `count` lookups: gives the identifier of the node when it went.
  std::optional<NSFileProviderItemIdentifier> forget(Inode inode, std::uint64_t count);
  // The folder holding `folder` as the kernel last saw it; the root for the root.
  Inode parentOf(Inode folder) const;
  std::size_t nodeCount() const;

  // The extension's changes: items created or changed, items deleted.
  std::vector<KernelNotification> apply(const std::vector<ItemPointer>& updated,
                                        const std::vector<NSFileProviderItemIdentifier>& deleted);
  // The changes can no longer be followed: every listing goes, to be listed again on demand, and
  // the kernel forgets every entry and cached attribute. Stored listings stay, stale.
  std::vector<KernelNotification> expire();

 private:
  // Where the kernel may know an item by name.
  struct Place {
    Inode parent;
    std::string name;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct FolderEdit {
    std::set<Inode> removed;
    std::vector<ItemPointer> upserted;
  };
  // Changes applied while loads were under way.
  struct AppliedChange {
    std::uint64_t epoch;
    std::vector<ItemPointer> updated;
    std::vector<NSFileProviderItemIdentifier> deleted;
    bool expired = false;
  };

  // Where a kept listing shows the item.
  std::optional<Place> listedPlaceOf(Inode inode) const;
  // That, or else where the kernel was last told of it.
  std::optional<Place> placeOf(Inode inode) const;
  void rebuild(Inode folder, const FolderEdit& edit, std::vector<KernelNotification>& notes);
  std::shared_ptr<const Listing> build(std::vector<ItemPointer> items);
  void folderChanged(Inode folder, std::vector<KernelNotification>& notes);
  void notifyEntry(const Place& place, std::vector<KernelNotification>& notes) const;
  std::optional<Date> listingChanged(Inode folder) const;
  // Keeps a change for the loads under way; forgets what none of them needs.
  void logChange(AppliedChange change);
  // Applies the changes logged after `since` to a folder's loaded items. False when the folder
  // itself was deleted meanwhile.
  bool replayChanges(Inode folder, std::uint64_t since, std::vector<ItemPointer>& items) const;
  struct stat enterLocked(Inode parent, const Entry& entry);
  // Raises the store's floor of numbers, at once, when fewer than half the numbers kept ahead
  // remain after `coming` more. REQUIRES: mutex_ (or the constructor).
  void reserveNumbers(std::size_t coming);
  // Queues `change` for the store, with the inode numbers given since the last one.
  void record(TreeChange change);

  const Owner owner_;
  const Date mounted_;
  mutable std::mutex mutex_;
  NodeTable nodes_;                          // guarded by mutex_
  ListingCache listings_;                    // guarded by mutex_
  std::unordered_map<Inode, Date> changed_;  // guarded by mutex_
  // The name each item was last left out under, so that it is logged once; an item goes from
  // here when it is deleted. Guarded by mutex_.
  std::unordered_map<std::string, std::string> reportedNames_;
  std::uint64_t epoch_ = 0;               // guarded by mutex_
  std::multiset<std::uint64_t> loading_;  // the epochs loads began at; guarded by mutex_
  std::vector<AppliedChange> changeLog_;  // guarded by mutex_
  TreeStore* const store_;
  std::unique_ptr<TreeWriter> writer_;  // with a store
  const std::optional<NSFileProviderSyncAnchor> storedAnchor_;
  // The folders listed in the store, each with whether it is stale. Guarded by mutex_.
  std::unordered_map<Inode, bool> stored_;
  std::unordered_map<Inode, Date> accessed_;  // not written yet; guarded by mutex_
  Inode reserved_ = 0;                        // the store's floor of numbers; guarded by mutex_
  PinSet pins_;                               // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
