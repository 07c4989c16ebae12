// The three requests an enumerator sends to the daemon. None carries any key but those below;
// "changes" and "anchor" name no container, since the change set is the whole tree's.
//
//   {"op": "list", "id": ID}         ID: "all" for the working set, else daemonID(container)
//   {"op": "changes", "anchor": A}   A: the service's anchor read as UTF-8 text
//   {"op": "anchor"}
#pragma once

#include <string>

#include "platform/enumeration_markers.h"
#include "platform/item_identifier.h"
#include "platform/json.h"

namespace NorvaneFiles {

// The daemon's id for listing a container: "all" for the working set, "root" for the root
// container, the identifier's own string for any other.
std::string listID(const NSFileProviderItemIdentifier& container);

json::object listRequest(const NSFileProviderItemIdentifier& container);
json::object changesRequest(const NSFileProviderSyncAnchor& anchor);
json::object anchorRequest();

}  // namespace NorvaneFiles
