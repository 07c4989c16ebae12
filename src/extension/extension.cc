/*
 * Answers item lookups by asking the daemon from a queue thread, and makes a new enumerator for
 * each container asked for. A lookup's failures travel as exceptions up to the queued block, which
 * alone turns them into an error for the completion handler.
 */
#include "extension/extension.h"

#include "daemon/daemon_error.h"
#include "daemon/daemon_request.h"
#include "daemon/protocol.h"
#include "daemon/requests.h"
#include "enumeration/enumerator.h"
#include "extension/provider_error.h"
#include "items/item.h"
#include "platform/global_queue.h"

namespace NorvaneFiles {
namespace {

// The daemon's item for an identifier. An answer without a usable item object means the daemon
// has no such item.
std::shared_ptr<const Item> lookUp(const NSFileProviderItemIdentifier& identifier) {
  json::object answer = DaemonRequest::ask(itemRequest(identifier));
  auto item = Item::make(member(answer, Protocol::Key::kItem));
  // Worded as the daemon's own refusal, so that providerError, given the identifier, answers with
  // the non-existent-item error.
  if (!item) throw DaemonError::refused(Protocol::Refused::kNoSuchItem);
  return item;
}

}  // namespace

Extension::Extension(const NSFileProviderDomain& /*domain*/) {}

void Extension::invalidate() {}

std::shared_ptr<NSProgress> Extension::itemForIdentifier(
    const NSFileProviderItemIdentifier& identifier, const NSFileProviderRequest& /*request*/,
    ItemCompletionHandler completionHandler) {
  // The block holds its own copy of the identifier, since the caller's reference may be gone when
  // the block runs.
  GlobalQueue::async([identifier, completionHandler = std::move(completionHandler)] {
    std::shared_ptr<const Item> item;
    try {
      item = lookUp(identifier);
    } catch (...) {
      completionHandler(nullptr, providerError(std::current_exception(), identifier));
      return;
    }
    // Outside the try: an exception from the handler must not count as a failed lookup and call
    // the handler again.
    completionHandler(item, std::nullopt);
  });
  return std::make_shared<NSProgress>();
}

std::shared_ptr<NSFileProviderEnumerator> Extension::enumeratorForContainerItemIdentifier(
    const NSFileProviderItemIdentifier& containerItemIdentifier,
    const NSFileProviderRequest& /*request*/) {
  return std::make_shared<Enumerator>(containerItemIdentifier);
}

}  // namespace NorvaneFiles
