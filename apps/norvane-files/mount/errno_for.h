// The errno a request of the mount fails with, for an error the extension reported.
#pragma once

#include <string_view>

#include "platform/ns_error.h"

namespace NorvaneFiles::mount {

// The non-existent item gives ENOENT, the daemon unreachable EIO, a cancellation EINTR, no
// permission EACCES, no space left ENOSPC, no descriptor or memory left EMFILE, ENFILE or ENOMEM,
// anything else EIO. Those others are logged with `what`
// (the extension logged the daemon's own failures already).
int errnoFor(const NSError& error, std::string_view what);

// The same for a fetch of an open file's bytes, except the non-existent item: the item went, or
// the daemon is not there to tell its size; either way the bytes cannot be read, EIO.
int errnoForFetch(const NSError& error, std::string_view what);

}  // namespace NorvaneFiles::mount
