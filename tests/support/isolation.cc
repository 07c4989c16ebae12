#include "support/isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <cerrno>

namespace NorvaneFiles::testing {

int enterIsolatedHome(const char* folder, const char* home) {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Private all the way down, so the bind below never reaches the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount(folder, home, nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

}  // namespace NorvaneFiles::testing
