// The requests the extension sends to the daemon, each an object without the "token" (the
// daemon link adds it). None carries any member but those below; "changes" and "anchor" name no
// container, since the change set is the whole tree's.
//
//   {"op": "item", "id": ID}              ID: daemonID(identifier)
//   {"op": "list", "id": ID}              ID: listID(container)
//   {"op": "changes", "anchor": A}        A: the service's anchor read as UTF-8 text
//   {"op": "anchor"}
//   {"op": "fetch", "id": ID, "end": E}   ID: daemonID(identifier); E: the end of the bytes
//                                         wanted (exclusive; 0: the whole file)
#pragma once

#include <cstdint>
#include <string>

#include "platform/enumeration_markers.h"
#include "platform/item_identifier.h"
#include "platform/json.h"

namespace NorvaneFiles {

// The daemon's id for listing a container: "all" for the working set, "root" for the root
// container, the identifier's own string for any other.
std::string listID(const NSFileProviderItemIdentifier& container);

json::object itemRequest(const NSFileProviderItemIdentifier& identifier);
json::object listRequest(const NSFileProviderItemIdentifier& container);
json::object changesRequest(const NSFileProviderSyncAnchor& anchor);
json::object anchorRequest();
json::object fetchRequest(const NSFileProviderItemIdentifier& identifier, std::int64_t end);

}  // namespace NorvaneFiles
