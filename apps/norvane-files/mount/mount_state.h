// Everything the mount knows of the tree: the kernel's nodes (NodeTable), the kept listings
// (ListingCache) and when each folder's listing last changed. Request handlers read it and
// record the entries they reply; the change poller applies the extension's changes to it. Each
// change gives the kernel notifications to send, never sent from here. Thread-safe: one mutex
// guards it all, and nothing inside calls out while holding it (except the log).
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mount/attributes.h"
#include "mount/kernel_notification.h"
#include "mount/listing_cache.h"
#include "mount/node_table.h"

namespace NorvaneFiles::mount {

class MountState {
 public:
  MountState(Owner owner, Date mounted);

  // The identifier of a node the kernel may name, or nothing for an inode never given out.
  std::optional<NSFileProviderItemIdentifier> identifierOf(Inode inode) const;
  std::shared_ptr<const Listing> listing(Inode folder) const;

  // Counts the changes applied; a listing loaded across a change may miss it.
  std::uint64_t epoch() const;
  // Keeps the items the extension listed for `folder`, loaded from epoch `since`. Gives the new
  // listing, or nothing when changes were applied since then (load again: the listing may not
  // show them). An item that another kept listing shows is taken out of that one: it moved.
  std::shared_ptr<const Listing> install(Inode folder, std::vector<ItemPointer> items,
                                         std::uint64_t since);

  // The kernel is given `entry` of `parent`'s listing: its lookup count goes up by one. Gives
  // the entry's attributes.
  struct stat enter(Inode parent, const Entry& entry);
  // The attributes of a node the kernel holds; nothing for one it does not.
  std::optional<struct stat> attributes(Inode inode) const;
  void forget(Inode inode, std::uint64_t count);
  // The folder holding `folder` as the kernel last saw it; the root for the root.
  Inode parentOf(Inode folder) const;
  std::size_t nodeCount() const;

  // The extension's changes: items created or changed, items deleted.
  std::vector<KernelNotification> apply(const std::vector<ItemPointer>& updated,
                                        const std::vector<NSFileProviderItemIdentifier>& deleted);
  // The changes can no longer be followed: every listing goes, to be listed again on demand, and
  // the kernel forgets every entry and cached attribute.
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

  // Where a kept listing shows the item.
  std::optional<Place> listedPlaceOf(Inode inode) const;
  // That, or else where the kernel was last told of it.
  std::optional<Place> placeOf(Inode inode) const;
  void rebuild(Inode folder, const FolderEdit& edit, std::vector<KernelNotification>& notes);
  std::shared_ptr<const Listing> build(std::vector<ItemPointer> items);
  void folderChanged(Inode folder, std::vector<KernelNotification>& notes);
  void notifyEntry(const Place& place, std::vector<KernelNotification>& notes) const;
  std::optional<Date> listingChanged(Inode folder) const;

  const Owner owner_;
  const Date mounted_;
  mutable std::mutex mutex_;
  NodeTable nodes_;                                              // guarded by mutex_
  ListingCache listings_;                                        // guarded by mutex_
  std::unordered_map<Inode, Date> changed_;                      // guarded by mutex_
  std::set<std::pair<std::string, std::string>> reportedNames_;  // guarded by mutex_
  std::uint64_t epoch_ = 0;                                      // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
