// One change to the mount's stored tree, as MountState makes it: the writes, in the order they
// must be made, that bring the store to what memory shows. A change is written in one
// transaction, so that the store holds the tree as it was before it or after it, never between.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mount/inode.h"
#include "platform/enumeration_markers.h"
#include "platform/file_provider_item.h"

namespace NorvaneFiles::mount {

struct TreeChange {
  struct Listed {
    Inode inode;
    ItemPointer item;
  };
  // A folder's whole listing, in place of any stored before: its items in their order.
  struct Listing {
    Inode folder;
    std::vector<Listed> items;
  };
  // An item created or changed: it goes into its parent's stored listing, at its place there
  // when it had one, else last; out of any other listing; and nowhere when its parent has none.
  struct Updated {
    Inode inode;
    Inode parent;
    ItemPointer item;
  };

  // Inode numbers given out, with their identifiers.
  std::vector<std::pair<Inode, std::string>> inodes;
  std::vector<Listing> listings;
  std::vector<Updated> updated;
  // Items deleted: out of their listing, and their own listing gone.
  std::vector<Inode> deleted;
  ItemPointer root;  // the root's own item, when it changed
  // Every stored listing is stale: shown while the daemon cannot be asked, listed again first
  // when it can.
  bool stale = false;
  // The floor of the numbers the next start gives, when it rose.
  std::optional<Inode> floor;
  // When items were last opened, in seconds since 1970.
  std::vector<std::pair<Inode, double>> accessed;
  // Items pinned, and items whose pin went (a deleted item's goes with it).
  std::vector<Inode> pinned;
  std::vector<Inode> unpinned;
  // The sync anchor that the store is current at once the change is made.
  std::optional<NSFileProviderSyncAnchor> anchor;

  bool empty() const {
    return inodes.empty() && listings.empty() && updated.empty() && deleted.empty() && !root &&
           !stale && !floor && accessed.empty() && pinned.empty() && unpinned.empty() && !anchor;
  }
};

}  // namespace NorvaneFiles::mount
