// The mount's own log handle (category "mount"), beside the extension's.
#pragma once

#include <spdlog/logger.h>

namespace NorvaneFiles::mount {

spdlog::logger& mountLog();

}  // namespace NorvaneFiles::mount
