#include "enumeration/enumerator.h"

#include <exception>

#include "daemon/daemon_request.h"
#include "daemon/requests.h"
#include "enumeration/enumeration_answers.h"
#include "enumeration/streamed_answer.h"
#include "extension/provider_error.h"

namespace NorvaneFiles {

// Each operation reads its answer on a connection of its own that is closed before the observer
// is called. Listings and change sets, which can be large, are decoded while they arrive
// (streamed_answer.h); the anchor's answer is read whole. Only the observer calls stay outside
// the try: nothing they do is taken for the daemon's failure.

namespace {

// The first answer to `request`, decoded as it arrives; the connection is closed on return.
StreamedAnswer askStreamed(json::object request) {
  DaemonRequest connection(std::move(request));
  return nextStreamedAnswer(connection);
}

}  // namespace

Enumerator::Enumerator(NSFileProviderItemIdentifier container) : container(std::move(container)) {}

void Enumerator::invalidate() {}

void Enumerator::enumerateItemsForObserver(
    const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
    const NSFileProviderPage& /*page*/) {
  std::vector<ItemPointer> listed;
  try {
    listed = askStreamed(listRequest(container)).items;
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
    StreamedAnswer answer = askStreamed(changesRequest(anchor));
    changes = changeSet(answer.members, std::move(answer.items));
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
