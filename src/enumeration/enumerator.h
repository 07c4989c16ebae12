// Enumerator: answers the service's enumeration questions for one container. It keeps no data
// beyond its container: each call becomes exactly one request to the daemon on a connection of
// its own, which is closed as soon as the first answer has been read and before the observer or
// completion handler hears anything.
//
// Threads: every operation runs on the calling thread, blocks on the daemon and calls the
// observer or handler on that same thread before it returns. Calls made at the same time, on
// one enumerator or on several, share nothing.
#pragma once

#include "platform/file_provider_enumerator.h"
#include "platform/item_identifier.h"

namespace NorvaneFiles {

class Enumerator final : public NSFileProviderEnumerator {
 public:
  explicit Enumerator(NSFileProviderItemIdentifier container);

  // Does nothing: nothing stays open between calls.
  void invalidate() override;

  // Lists the container in one go: didEnumerateItems with every item (also none), then
  // finishEnumeratingUpToPage with no page. The page is not read. On failure the only call is
  // finishEnumeratingWithError with providerError of the failure for `container`.
  void enumerateItemsForObserver(const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
                                 const NSFileProviderPage& page) override;

  // Reports the whole tree's change set in one go: didUpdateItems (also with none), then
  // didDeleteItemsWithIdentifiers only when something was deleted, then
  // finishEnumeratingChangesUpToSyncAnchor with the daemon's new anchor and moreComing false.
  // On failure the only call is finishEnumeratingWithError with providerError of the failure,
  // for no item (an anchor the daemon no longer accepts gives the sync-anchor-expired error).
  void enumerateChangesForObserver(const std::shared_ptr<NSFileProviderChangeObserver>& observer,
                                   const NSFileProviderSyncAnchor& anchor) override;

  // Calls the handler once with the daemon's current anchor; with no anchor when the daemon
  // cannot say. Failures are neither reported nor logged.
  void currentSyncAnchorWithCompletionHandler(
      SyncAnchorCompletionHandler completionHandler) override;

  // The container this enumerator serves; set at creation.
  const NSFileProviderItemIdentifier container;
};

}  // namespace NorvaneFiles
