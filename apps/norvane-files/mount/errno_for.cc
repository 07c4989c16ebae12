/*
 * Maps an error's domain and code to one errno, testing the domains in turn and returning at the
 * first match. Descriptor or memory exhaustion, and whatever matches nothing, are logged with
 * `what`; the other matches return silently. errnoForFetch intercepts one case and passes the rest
 * on to errnoFor.
 */
#include "mount/errno_for.h"

#include <cerrno>
#include <cstring>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {

int errnoFor(const NSError& error, std::string_view what) {
  // Another code of this domain matches none of the later domains and so ends in the logged EIO.
  if (error.domain == NSFileProviderErrorDomain) {
    if (error.code == NSFileProviderErrorNoSuchItem) return ENOENT;
    if (error.code == NSFileProviderErrorServerUnreachable) return EIO;
  }
  // Out of descriptors or memory: the reader is told so, as a local file system would.
  if (error.domain == NSPOSIXErrorDomain &&
      (error.code == EMFILE || error.code == ENFILE || error.code == ENOMEM)) {
    mountLog().error("{} failed: {}", what, std::strerror(static_cast<int>(error.code)));
    return static_cast<int>(error.code);
  }
  if (error.domain == NSCocoaErrorDomain) {
    if (error.code == NSUserCancelledError) return EINTR;
    if (error.code == NSFileReadNoPermissionError) return EACCES;
    if (error.code == NSFileWriteOutOfSpaceError) return ENOSPC;
  }
  auto description = error.userInfo.find(NSLocalizedDescriptionKey);
  mountLog().error("{} failed: {} {}{}{}", what, error.domain, error.code,
                   description == error.userInfo.end() ? "" : ": ",
                   description == error.userInfo.end() ? "" : description->second);
  return EIO;
}

int errnoForFetch(const NSError& error, std::string_view what) {
  // Tested before errnoFor, which would turn the same error into ENOENT without logging it.
  if (error.domain == NSFileProviderErrorDomain && error.code == NSFileProviderErrorNoSuchItem) {
    mountLog().error("{} failed: the item is gone or the daemon is not running", what);
    return EIO;
  }
  return errnoFor(error, what);
}

}  // namespace NorvaneFiles::mount
