/*
 * Converts anchors to and from text; well-formed UTF-8 survives the round trip, ill-formed bytes
 * do not.
 */
#include "enumeration/anchor_text.h"

#include "platform/utf8.h"

namespace NorvaneFiles {

NSFileProviderSyncAnchor syncAnchor(std::string_view anchorString) {
  return NSFileProviderSyncAnchor{std::string(anchorString)};
}

std::string anchorString(const NSFileProviderSyncAnchor& anchor) {
  return decodeUTF8Lossy(anchor.bytes);
}

}  // namespace NorvaneFiles
