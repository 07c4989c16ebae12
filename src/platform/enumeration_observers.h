// The service's observers of an enumeration. An item enumeration reports to an
// NSFileProviderEnumerationObserver, a change enumeration to an NSFileProviderChangeObserver.
// Each enumeration ends with exactly one finishing call: finishEnumeratingUpToPage or
// finishEnumeratingChangesUpToSyncAnchor on success, finishEnumeratingWithError on failure.
// The service implements these; the extension calls them on the thread that enumerates.
#pragma once

#include <optional>
#include <vector>

#include "platform/enumeration_markers.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"
#include "platform/ns_error.h"

namespace NorvaneFiles {

class NSFileProviderEnumerationObserver {
 public:
  virtual ~NSFileProviderEnumerationObserver() = default;

  // A batch of the container's items.
  virtual void didEnumerateItems(std::vector<ItemPointer> updatedItems) = 0;
  // The listing ends here; nextPage continues it, no page means the container is complete.
  virtual void finishEnumeratingUpToPage(std::optional<NSFileProviderPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(NSError error) = 0;
};

class NSFileProviderChangeObserver {
 public:
  virtual ~NSFileProviderChangeObserver() = default;

  // Items created or changed since the anchor.
  virtual void didUpdateItems(std::vector<ItemPointer> updatedItems) = 0;
  // Items deleted since the anchor.
  virtual void didDeleteItemsWithIdentifiers(
      std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) = 0;
  // The changes reported so far bring the service up to `anchor`, which it stores for the next
  // change enumeration; moreComing asks it to enumerate again at once.
  virtual void finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor anchor,
                                                      bool moreComing) = 0;
  virtual void finishEnumeratingWithError(NSError error) = 0;
};

}  // namespace NorvaneFiles
