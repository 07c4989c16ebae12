/*
 * Asks the daemon for the item and reduces the answer to its size.
 */
#include "content/size_of.h"

#include "daemon/daemon_request.h"
#include "daemon/protocol.h"
#include "daemon/requests.h"

namespace NorvaneFiles {

std::optional<std::int64_t> sizeOf(const NSFileProviderItemIdentifier& identifier) {
  json::object answer;
  try {
    answer = DaemonRequest::ask(itemRequest(identifier));
  } catch (...) {
    // The exception is dropped here, so callers cannot tell a refusal from a missing size.
    return std::nullopt;
  }
  const json::object* item = asObject(member(answer, Protocol::Key::kItem));
  if (!item) return std::nullopt;
  return asWholeNumber(member(*item, Protocol::Key::kSize));
}

}  // namespace NorvaneFiles
