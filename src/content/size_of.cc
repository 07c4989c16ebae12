#include "content/size_of.h"

#include "daemon/daemon_request.h"
#include "extension/item_request.h"

namespace NorvaneFiles {

std::optional<std::int64_t> sizeOf(const NSFileProviderItemIdentifier& identifier) {
  json::object answer;
  try {
    answer = DaemonRequest::ask(itemRequest(identifier));
  } catch (...) {
    return std::nullopt;
  }
  const json::object* item = asObject(member(answer, "item"));
  if (!item) return std::nullopt;
  return asWholeNumber(member(*item, "size"));
}

}  // namespace NorvaneFiles
