/*
 * Keeps one log handle in a function-local static, shared by every caller.
 */
#include "extension/logger.h"

#include "platform/log.h"

namespace NorvaneFiles {

spdlog::logger& logger() {
  static const auto handle = makeLogHandle(kLogSubsystem, "extension");
  return *handle;
}

}  // namespace NorvaneFiles
