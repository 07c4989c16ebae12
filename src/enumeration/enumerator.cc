#include "enumeration/enumerator.h"

#include <exception>

#include "daemon/daemon_request.h"
#include "enumeration/enumeration_answers.h"
#include "enumeration/enumeration_requests.h"
#include "extension/provider_error.h"

namespace NorvaneFiles {

// Each operation reads its answer with DaemonRequest::ask, which releases the connection before
// it returns, and decodes it inside the same statement, so the answer is gone too by the time
// the observer is called. Only the observer calls stay outside the try: nothing they do is
// taken for the daemon's failure.

Enumerator::Enumerator(NSFileProviderItemIdentifier container) : container(std::move(container)) {}

void Enumerator::invalidate() {}

void Enumerator::enumerateItemsForObserver(
    const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
    const NSFileProviderPage& /*page*/) {
  std::vector<ItemPointer> listed;
  try {
    listed = listedItems(DaemonRequest::ask(listRequest(container)));
  } catch (...) {
    observer->finishEnumeratingWithError(providerError(std::current_exception(), container));
    return;
  }
  observer->didEnumerateItems(std::move(listed));
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void Enumerator::enumerateChangesForObserver(
    const std::shared_ptr<NSFileProviderChangeObserver>& observer,
    const NSFileProviderSyncAnchor& anchor) {
  ChangeSet changes;
  try {
    changes = changeSet(DaemonRequest::ask(changesRequest(anchor)));
  } catch (...) {
    observer->finishEnumeratingWithError(providerError(std::current_exception()));
    return;
  }
  observer->didUpdateItems(std::move(changes.updatedItems));
  if (!changes.deletedItemIdentifiers.empty()) {
    observer->didDeleteItemsWithIdentifiers(std::move(changes.deletedItemIdentifiers));
  }
  observer->finishEnumeratingChangesUpToSyncAnchor(std::move(changes.anchor), false);
}

void Enumerator::currentSyncAnchorWithCompletionHandler(
    SyncAnchorCompletionHandler completionHandler) {
  std::optional<NSFileProviderSyncAnchor> anchor;
  try {
    anchor = answerAnchor(DaemonRequest::ask(anchorRequest()));
  } catch (...) {
    // The daemon unreachable, a refusal or an answer that is not JSON: no anchor.
  }
  completionHandler(std::move(anchor));
}

}  // namespace NorvaneFiles
