// NSFileProviderEnumerator: what the service calls to learn one container's items, the changes
// in the tree since a sync anchor, and the current sync anchor. The extension hands out an
// enumerator per container
// (NSFileProviderReplicatedExtension::enumeratorForContainerItemIdentifier) and the service may
// call it from any thread, several calls at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/enumeration_markers.h"
#include "platform/enumeration_observers.h"

namespace NorvaneFiles {

using SyncAnchorCompletionHandler =
    std::function<void(std::optional<NSFileProviderSyncAnchor> currentAnchor)>;

class NSFileProviderEnumerator {
 public:
  virtual ~NSFileProviderEnumerator() = default;

  // The service no longer needs the enumerator.
  virtual void invalidate() = 0;
  // Lists the container from `page` on; the outcome goes to the observer.
  virtual void enumerateItemsForObserver(
      const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
      const NSFileProviderPage& page) = 0;
  // Reports the changes since `anchor` to the observer.
  virtual void enumerateChangesForObserver(
      const std::shared_ptr<NSFileProviderChangeObserver>& observer,
      const NSFileProviderSyncAnchor& anchor) = 0;
  // Gives the current sync anchor, or none, to the handler.
  virtual void currentSyncAnchorWithCompletionHandler(
      SyncAnchorCompletionHandler completionHandler) = 0;
};

}  // namespace NorvaneFiles
