#include "mount/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// sd_notify does nothing, and says 0, when $NOTIFY_SOCKET is not set.
void notify(const std::string& state) {
  if (int result = sd_notify(0, state.c_str()); result < 0) {
    mountLog().warn("cannot tell the service manager {}: {}", state, std::strerror(-result));
  }
}

// Whether the mount at `mountPoint` answers. The attributes are asked for even if the kernel
// holds some: it sends no request before the session loop has answered its first one.
bool answers(const std::filesystem::path& mountPoint) {
  struct statx status {};
  int result;
  do {
    result = ::statx(AT_FDCWD, mountPoint.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE, &status);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    mountLog().warn("the mount at {} does not answer: {}", mountPoint.string(),
                    std::strerror(errno));
    return false;
  }
  return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

ReadinessNotice::ReadinessNotice(std::filesystem::path mountPoint) {
  if (!std::getenv("NOTIFY_SOCKET")) return;  // no service manager waits for it
  waiting_ = std::thread([mountPoint = std::move(mountPoint)] {
    if (answers(mountPoint)) notify("READY=1\nSTATUS=Serving the tree at " + mountPoint.string());
  });
}

ReadinessNotice::~ReadinessNotice() {
  if (waiting_.joinable()) waiting_.join();
}

void notifyStopping() { notify("STOPPING=1"); }

}  // namespace NorvaneFiles::mount
