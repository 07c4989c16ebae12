/*
 * Keeps one shared item per identifier and ties its life to its use. open() finds or makes the
 * item, drops bytes held for another size, makes sure the data file is open and counts the handle;
 * settleIdle() closes that file once the item is idle and erases an item whose node was forgotten.
 * A drop reaches both the bytes in memory and the store's, whether or not the item is known here.
 */
#include "mount/known_items.h"

#include <algorithm>

namespace NorvaneFiles::mount {

std::shared_ptr<CachedItem> KnownItems::known(const NSFileProviderItemIdentifier& item) const {
  auto found = items_.find(item.rawValue());
  return found == items_.end() ? nullptr : found->second;
}

std::shared_ptr<CachedItem> KnownItems::find(const NSFileProviderItemIdentifier& item, bool make) {
  if (auto found = items_.find(item.rawValue()); found != items_.end()) return found->second;
  auto cached = std::make_shared<CachedItem>(item);
  if (auto record = store_.record(item.rawValue())) {
    // Before reconcile() a record still yields an item, even without `make`, but one that takes
    // neither size nor presence from it.
    if (reconciled_) {
      cached->size = record->size;
      cached->present = std::move(record->present);
    } else {
      store_.drop(item.rawValue());  // kept from a run whose changes are not known yet
    }
  } else if (!make) {
    return nullptr;
  }
  items_.emplace(item.rawValue(), cached);
  return cached;
}

std::shared_ptr<CachedItem> KnownItems::open(const NSFileProviderItemIdentifier& item, Inode inode,
                                             std::int64_t size, bool& keepCache) {
  std::shared_ptr<CachedItem> cached = find(item, true);
  cached->inode = inode;
  cached->forgotten = false;
  if (cached->size != size) {
    if (!cached->present.empty() || cached->data) drop(*cached);
    cached->size = size;
  }
  // This can throw, so it comes before the handle is counted: a failed open leaves no handle
  // behind to release.
  ensureData(*cached);
  // With generation 3 and keptGeneration 2 this open answers false and stores 3; the next one
  // answers true if the generation is still 3.
  keepCache = cached->keptGeneration == cached->generation;
  cached->keptGeneration = cached->generation;
  ++cached->handles;
  return cached;
}

void KnownItems::forget(const NSFileProviderItemIdentifier& item) {
  auto found = items_.find(item.rawValue());
  if (found == items_.end()) return;
  // A copy, not a reference into the map: settleIdle() may erase the entry while it still uses the
  // item.
  std::shared_ptr<CachedItem> cached = found->second;
  cached->forgotten = true;
  settleIdle(cached);
}

void KnownItems::ensureData(CachedItem& item) {
  if (!item.data) {
    item.data = std::make_shared<UniqueFd>(store_.openData(item.identifier.rawValue(), item.size));
  }
}

void KnownItems::settleIdle(const std::shared_ptr<CachedItem>& item) {
  if (!item->idle()) return;
  // A staging file taken whole but not renamed yet holds bytes the data file's name does not.
  if (!item->pendingRename) item->data.reset();
  if (item->forgotten && !item->pendingRename) {
    auto found = items_.find(item->identifier.rawValue());
    // Compared by pointer, so that an item no longer in the map cannot erase a newer one under the
    // same identifier.
    if (found != items_.end() && found->second == item) items_.erase(found);
  }
}

void KnownItems::drop(CachedItem& item) {
  item.dropBytes();
  store_.drop(item.identifier.rawValue());
}

CachedItem* KnownItems::dropKnownOrNot(const NSFileProviderItemIdentifier& item) {
  auto found = items_.find(item.rawValue());
  if (found == items_.end()) {
    store_.drop(item.rawValue());
    return nullptr;
  }
  drop(*found->second);
  return found->second.get();
}

void KnownItems::drop(const std::vector<NSFileProviderItemIdentifier>& items) {
  for (const auto& item : items) dropKnownOrNot(item);
}

void KnownItems::drop(const std::vector<ItemPointer>& updated,
                      const std::vector<NSFileProviderItemIdentifier>& deleted) {
  for (const ItemPointer& item : updated) {
    CachedItem* cached = dropKnownOrNot(item->itemIdentifier());
    if (!cached) continue;
    // Open handles read the file as it is now: a file that grew is read to its new end.
    if (item->respondsTo(ItemMember::documentSize) && item->documentSize()) {
      // A reported size of -1 becomes 0; without a reported size the old one stays.
      cached->size = std::max<std::int64_t>(0, *item->documentSize());
    }
    cached->gone = false;
  }
  // Deletions come second, so an item in both lists ends up gone.
  for (const NSFileProviderItemIdentifier& item : deleted) {
    if (CachedItem* cached = dropKnownOrNot(item)) cached->gone = true;
  }
}

void KnownItems::dropAll() {
  for (auto& [identifier, item] : items_) drop(*item);
  store_.dropAll();
}

int KnownItems::openDataFiles() const {
  int open = 0;
  for (const auto& [identifier, item] : items_) open += item->data ? 1 : 0;
  return open;
}

}  // namespace NorvaneFiles::mount
