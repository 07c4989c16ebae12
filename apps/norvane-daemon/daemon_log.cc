/*
 * Makes the log handle on the first call; later calls return the same one.
 */
#include "daemon_log.h"

#include "platform/log.h"

namespace NorvaneDaemon {

spdlog::logger& daemonLog() {
  static const auto handle = NorvaneFiles::makeLogHandle(NorvaneFiles::kLogSubsystem, "daemon");
  return *handle;
}

}  // namespace NorvaneDaemon
