// The items the content cache knows in memory, by identifier: loaded from their records in the
// store when first needed, opened and released by file handles, dropped when their item changes,
// and let go once the kernel forgot their node and nothing uses them.
//
// An item's data file is open while a handle, a fetch, a waiting read or a record write needs it;
// whoever stops using an item calls settleIdle(), which closes the data file once nothing does.
// What is known of the item stays while the kernel holds its node, so that reopening the file
// keeps the kernel's page cache.
//
// Bytes kept from an earlier run are of unknown currency until the change poller has said once
// what the cache is current at (reconciled()): an item loaded before then loses them.
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. Every member requires the state mutex; those that
// read or change the store's records (find, open, drop*) require the disk mutex too. Nothing here
// takes a lock or calls out: the store, which takes only its own mutex, is called under the locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mount/cached_item.h"
#include "mount/content_store.h"
#include "mount/inode.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"

namespace NorvaneFiles::mount {

class KnownItems {
 public:
  // `store` must outlive the items.
  explicit KnownItems(ContentStore& store) : store_(store) {}

  // The item if it is known in memory now, else null.
  std::shared_ptr<CachedItem> known(const NSFileProviderItemIdentifier& item) const;
  // The item, loaded from its record when there is one; made when `make`, else null.
  // REQUIRES: both locks.
  std::shared_ptr<CachedItem> find(const NSFileProviderItemIdentifier& item, bool make);

  // One more handle of the item at `inode` whose size is `size` now: its bytes are dropped when
  // they were fetched at another size. `keepCache`: nothing was dropped since the last open.
  // Throws std::system_error when the data file cannot be opened or made. REQUIRES: both locks.
  std::shared_ptr<CachedItem> open(const NSFileProviderItemIdentifier& item, Inode inode,
                                   std::int64_t size, bool& keepCache);
  // The kernel let the item's node go: the item goes once idle.
  void forget(const NSFileProviderItemIdentifier& item);
  // Opens the item's data file unless it is open. Throws std::system_error.
  void ensureData(CachedItem& item);
  // Closes the data file of an item that nothing uses, and lets a forgotten one go.
  void settleIdle(const std::shared_ptr<CachedItem>& item);

  // The item's bytes go, in memory and in the store. REQUIRES: both locks.
  void drop(CachedItem& item);
  // The items' bytes go, known or not; their sizes and presence stay. REQUIRES: both locks.
  void drop(const std::vector<NSFileProviderItemIdentifier>& items);
  // The changes reported: updated items take their new size, deleted ones are marked gone.
  // REQUIRES: both locks.
  void drop(const std::vector<ItemPointer>& updated,
            const std::vector<NSFileProviderItemIdentifier>& deleted);
  // Every item's bytes go, and every file of the store. REQUIRES: both locks.
  void dropAll();

  // From now on records are trusted: what is kept is current.
  void reconcile() { reconciled_ = true; }
  bool reconciled() const { return reconciled_; }

  // Calls `visit` with every item known.
  template <typename Visit>
  void forEach(Visit visit) {
    for (const auto& [identifier, item] : items_) visit(*item);
  }
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const auto& [identifier, item] : items_) visit(std::as_const(*item));
  }
  int openDataFiles() const;
  std::size_t size() const { return items_.size(); }

 private:
  // The item's bytes go; null when it is not known (its files in the store go all the same).
  CachedItem* dropKnownOrNot(const NSFileProviderItemIdentifier& item);

  ContentStore& store_;
  std::unordered_map<std::string, std::shared_ptr<CachedItem>> items_;
  bool reconciled_ = false;
};

}  // namespace NorvaneFiles::mount
