/*
 * Makes the mount's log handle on first use and hands it out.
 */
#include "mount/mount_log.h"

#include "platform/log.h"

namespace NorvaneFiles::mount {

spdlog::logger& mountLog() {
  static const auto handle = makeLogHandle(kLogSubsystem, "mount");
  return *handle;
}

}  // namespace NorvaneFiles::mount
