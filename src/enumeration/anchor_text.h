// Sync anchors and the daemon's anchor strings. For the service an anchor is opaque bytes; here
// they are always the UTF-8 bytes of the anchor string that the daemon sent, with nothing added,
// so an anchor that the extension produced goes back to the daemon as the very same string.
#pragma once

#include <string>
#include <string_view>

#include "platform/enumeration_markers.h"

namespace NorvaneFiles {

// The daemon's anchor string as a sync anchor: its bytes, unchanged.
NSFileProviderSyncAnchor syncAnchor(std::string_view anchorString);

// A sync anchor's bytes read as UTF-8 text; each ill-formed sequence becomes U+FFFD, so any
// anchor the service passes can be sent as a JSON string.
std::string anchorString(const NSFileProviderSyncAnchor& anchor);

}  // namespace NorvaneFiles
