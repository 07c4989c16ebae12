#include "enumeration/enumeration_requests.h"

#include "enumeration/anchor_text.h"
#include "items/identifiers.h"

namespace NorvaneFiles {

std::string listID(const NSFileProviderItemIdentifier& container) {
  // The working set is tested first: daemonID passes it through as its own string.
  if (container == NSFileProviderWorkingSetContainerItemIdentifier) return "all";
  return daemonID(container);
}

json::object listRequest(const NSFileProviderItemIdentifier& container) {
  return {{"op", "list"}, {"id", listID(container)}};
}

json::object changesRequest(const NSFileProviderSyncAnchor& anchor) {
  return {{"op", "changes"}, {"anchor", anchorString(anchor)}};
}

json::object anchorRequest() { return {{"op", "anchor"}}; }

}  // namespace NorvaneFiles
