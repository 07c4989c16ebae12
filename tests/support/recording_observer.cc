/*
 * Stores what an enumeration reports so that a test can check it afterwards. Each callback first
 * goes through record(), which notes its name and thread, and then keeps its arguments: items and
 * deletions pile up over calls, while page, anchor and error hold the latest value.
 */
#include "support/recording_observer.h"

namespace NorvaneFiles::testing {

void RecordingObserver::record(std::string call) {
  // The hook runs before anything is stored, so it sees the state left by the previous callback.
  if (onCall) onCall();
  calls.push_back(std::move(call));
  // Pushed together with the name, so threads[i] is the thread that made calls[i].
  threads.push_back(std::this_thread::get_id());
}

void RecordingObserver::didEnumerateItems(std::vector<ItemPointer> updatedItems) {
  record("didEnumerateItems");
  items.insert(items.end(), updatedItems.begin(), updatedItems.end());
}

void RecordingObserver::finishEnumeratingUpToPage(std::optional<NSFileProviderPage> page) {
  record("finishEnumeratingUpToPage");
  nextPage = std::move(page);
}

void RecordingObserver::didUpdateItems(std::vector<ItemPointer> updatedItems) {
  record("didUpdateItems");
  // Updated items join the same list as enumerated ones; only the order of calls tells them apart.
  items.insert(items.end(), updatedItems.begin(), updatedItems.end());
}

void RecordingObserver::didDeleteItemsWithIdentifiers(
    std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) {
  record("didDeleteItemsWithIdentifiers");
  deleted.insert(deleted.end(), deletedItemIdentifiers.begin(), deletedItemIdentifiers.end());
}

void RecordingObserver::finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor newAnchor,
                                                               bool more) {
  record("finishEnumeratingChangesUpToSyncAnchor");
  anchor = std::move(newAnchor);
  moreComing = more;
}

void RecordingObserver::finishEnumeratingWithError(NSError failure) {
  record("finishEnumeratingWithError");
  error = std::move(failure);
}

// Keeps arrival order and repeats, so an item reported twice appears twice. Every stored pointer
// is dereferenced and must not be null.
std::vector<std::string> RecordingObserver::itemIdentifiers() const {
  std::vector<std::string> ids;
  for (const ItemPointer& item : items) ids.push_back(item->itemIdentifier().rawValue());
  return ids;
}

std::vector<std::string> RecordingObserver::deletedIdentifiers() const {
  std::vector<std::string> ids;
  for (const auto& id : deleted) ids.push_back(id.rawValue());
  return ids;
}

}  // namespace NorvaneFiles::testing
