#include "mount/errno_for.h"

#include <cerrno>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {

int errnoFor(const NSError& error, std::string_view what) {
  if (error.domain == NSFileProviderErrorDomain) {
    if (error.code == NSFileProviderErrorNoSuchItem) return ENOENT;
    if (error.code == NSFileProviderErrorServerUnreachable) return EIO;
  }
  if (error.domain == NSCocoaErrorDomain) {
    if (error.code == NSUserCancelledError) return EINTR;
    if (error.code == NSFileReadNoPermissionError) return EACCES;
  }
  auto description = error.userInfo.find(NSLocalizedDescriptionKey);
  mountLog().error("{} failed: {} {}{}{}", what, error.domain, error.code,
                   description == error.userInfo.end() ? "" : ": ",
                   description == error.userInfo.end() ? "" : description->second);
  return EIO;
}

}  // namespace NorvaneFiles::mount
