// The errno a request of the mount fails with, for an error the extension reported.
#pragma once

#include <string_view>

#include "platform/ns_error.h"

namespace NorvaneFiles::mount {

// The non-existent item gives ENOENT, the daemon unreachable EIO, a cancellation EINTR, no
// permission EACCES, anything else EIO. Those others are logged with `what` (the extension
// logged the daemon's own failures already).
int errnoFor(const NSError& error, std::string_view what);

}  // namespace NorvaneFiles::mount
