// How the console shows an enumeration: an observer of both kinds that prints each call it
// receives as one line, and the form of a sync anchor.
//
//   {"didEnumerateItems": [ITEM, ...]}           {"finishEnumeratingUpToPage": null}
//   {"didUpdateItems": [ITEM, ...]}              {"didDeleteItemsWithIdentifiers": [ID, ...]}
//   {"finishEnumeratingChangesUpToSyncAnchor": {"anchor": TEXT, "moreComing": BOOL}}
//   {"finishEnumeratingWithError": ERROR}
#pragma once

#include <optional>

#include "platform/enumeration_observers.h"
#include "platform/json.h"

namespace NorvaneFiles::console {

class PrintingObserver final : public NSFileProviderEnumerationObserver,
                               public NSFileProviderChangeObserver {
 public:
  void didEnumerateItems(std::vector<ItemPointer> updatedItems) override;
  void finishEnumeratingUpToPage(std::optional<NSFileProviderPage> nextPage) override;
  void didUpdateItems(std::vector<ItemPointer> updatedItems) override;
  void didDeleteItemsWithIdentifiers(
      std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) override;
  void finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor anchor,
                                              bool moreComing) override;
  void finishEnumeratingWithError(NSError error) override;

  // The exit status of the enumeration: 1 once an error has been received, else 0.
  int status() const { return failed_ ? 1 : 0; }

 private:
  bool failed_ = false;
};

// {"anchor": TEXT} when the anchor's bytes are UTF-8, {"anchorHex": HEX} when they are not,
// {"anchor": null} for no anchor.
json::object anchorJSON(const std::optional<NSFileProviderSyncAnchor>& anchor);

}  // namespace NorvaneFiles::console
