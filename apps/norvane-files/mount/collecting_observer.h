// An observer of both kinds that keeps what one enumeration reports, for the code that reads it
// once the enumeration has returned (enumerations report before they return).
#pragma once

#include <optional>
#include <vector>

#include "platform/enumeration_observers.h"

namespace NorvaneFiles::mount {

// Appends reported items and deletions in call order, while whichever finishing call comes stores
// its page, its anchor or its error beside them. Nothing is reset or locked: an observer used for
// a second enumeration still holds the first one's items and error.
class CollectingObserver final : public NSFileProviderEnumerationObserver,
                                 public NSFileProviderChangeObserver {
 public:
  void didEnumerateItems(std::vector<ItemPointer> updatedItems) override {
    items.insert(items.end(), updatedItems.begin(), updatedItems.end());
  }
  void finishEnumeratingUpToPage(std::optional<NSFileProviderPage> nextPage) override {
    finished = true;
    this->nextPage = std::move(nextPage);
  }
  void didUpdateItems(std::vector<ItemPointer> updatedItems) override {
    // Updates join enumerated items in one vector, duplicates kept: calls with 2 and then 3 items
    // leave 5.
    items.insert(items.end(), updatedItems.begin(), updatedItems.end());
  }
  void didDeleteItemsWithIdentifiers(
      std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) override {
    deleted.insert(deleted.end(), deletedItemIdentifiers.begin(), deletedItemIdentifiers.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor anchor,
                                              bool moreComing) override {
    finished = true;
    this->anchor = std::move(anchor);
    this->moreComing = moreComing;
  }
  void finishEnumeratingWithError(NSError error) override {
    finished = true;
    this->error = std::move(error);
  }

  std::vector<ItemPointer> items;
  std::vector<NSFileProviderItemIdentifier> deleted;
  // Empty both before the end and after a last page; `finished` tells these apart.
  std::optional<NSFileProviderPage> nextPage;
  std::optional<NSFileProviderSyncAnchor> anchor;
  bool moreComing = false;
  std::optional<NSError> error;
  // Set on failure too, so `error` must be checked before the results count as complete.
  bool finished = false;
};

}  // namespace NorvaneFiles::mount
