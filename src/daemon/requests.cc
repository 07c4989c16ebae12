/*
 * Builds the object for each daemon operation, ready for a DaemonRequest, which adds the token to
 * it before sending. Identifiers become daemon ids and anchors become text here, so callers pass
 * the service's own types.
 */
#include "daemon/requests.h"

#include "daemon/protocol.h"
#include "enumeration/anchor_text.h"
#include "items/identifiers.h"

namespace NorvaneFiles {

using namespace Protocol;

std::string listID(const NSFileProviderItemIdentifier& container) {
  // The working set is tested first: daemonID passes it through as its own string.
  if (container == NSFileProviderWorkingSetContainerItemIdentifier) return kWorkingSetID;
  return daemonID(container);
}

json::object itemRequest(const NSFileProviderItemIdentifier& identifier) {
  return {{Key::kOp, Op::kItem}, {Key::kId, daemonID(identifier)}};
}

json::object listRequest(const NSFileProviderItemIdentifier& container) {
  return {{Key::kOp, Op::kList}, {Key::kId, listID(container)}};
}

json::object changesRequest(const NSFileProviderSyncAnchor& anchor) {
  return {{Key::kOp, Op::kChanges}, {Key::kAnchor, anchorString(anchor)}};
}

json::object anchorRequest() { return {{Key::kOp, Op::kAnchor}}; }

json::object fetchRequest(const NSFileProviderItemIdentifier& identifier, std::int64_t end) {
  // No start is sent: answers count from the item's first byte. An end of 4096 asks for bytes 0 to
  // 4095.
  return {{Key::kOp, Op::kFetch}, {Key::kId, daemonID(identifier)}, {Key::kEnd, end}};
}

}  // namespace NorvaneFiles
