// The "item" request: {"op": "item", "id": DAEMON ID}. Item lookup sends it, and so does the
// size query of a content fetch.
#pragma once

#include "items/identifiers.h"
#include "platform/json.h"

namespace NorvaneFiles {

inline json::object itemRequest(const NSFileProviderItemIdentifier& identifier) {
  return {{"op", "item"}, {"id", daemonID(identifier)}};
}

}  // namespace NorvaneFiles
