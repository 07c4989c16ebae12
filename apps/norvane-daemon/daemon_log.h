// The daemon's log handle: records in the category "daemon", written wherever the program sends
// its log (standard error).
#pragma once

#include <spdlog/logger.h>

namespace NorvaneDaemon {

spdlog::logger& daemonLog();

}  // namespace NorvaneDaemon
