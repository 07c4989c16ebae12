// sizeOf: an item's size as the daemon reports it, asked with an "item" request on a connection
// of its own. Blocks the calling thread for one exchange with the daemon.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/item_identifier.h"

namespace NorvaneFiles {

// The whole-number "size" of the answer's "item" object. Every failure (no daemon, a refusal,
// an answer without an item object, an item without a whole-number size, as a folder has) gives
// no size; nothing is thrown or logged.
std::optional<std::int64_t> sizeOf(const NSFileProviderItemIdentifier& identifier);

}  // namespace NorvaneFiles
