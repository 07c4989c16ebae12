#include "support/isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <cerrno>

namespace NorvaneFiles::testing {

int enterIsolatedHome(const char* folder, const char* home, const ExtraMount* mounts,
                      std::size_t count) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Private all the way down, so the bind below never reaches the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(folder, home, nullptr, MS_BIND, nullptr) != 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    const ExtraMount& extra = mounts[i];
    if (extra.tmpfsOptions) {
      if (::mount("tmpfs", extra.path, "tmpfs", MS_NOSUID | MS_NODEV, extra.tmpfsOptions) != 0) {
        return errno;
      }
      continue;
    }
    // A bind takes the flags of what it binds; read-only comes with a remount of the bind.
    if (::mount(extra.path, extra.path, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, extra.path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return errno;
    }
  }
  return 0;
}

}  // namespace NorvaneFiles::testing
