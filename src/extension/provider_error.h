// providerError: turns any failure into the error the service receives, logging the daemon's
// failures that are worth a record. Stateless; callable from any thread; never throws.
//
//   DaemonError unreachable            -> NSFileProviderErrorDomain -1004, logs
//                                         "daemon unreachable: MESSAGE"
//   refused "no such item" + item      -> the non-existent-item error for that item
//   refused "expired"                  -> NSFileProviderErrorDomain -1002
//   any other refused                  -> NSCocoaErrorDomain 256 with the message as its
//                                         description, logs "daemon refused: MESSAGE"
//   PlatformError                      -> its NSError, unchanged
#pragma once

#include <exception>
#include <optional>

#include "platform/item_identifier.h"
#include "platform/ns_error.h"

namespace NorvaneFiles {

NSError providerError(std::exception_ptr error,
                      const std::optional<NSFileProviderItemIdentifier>& item = std::nullopt);

}  // namespace NorvaneFiles
