// The extension's one log handle, category "extension". Made once on first use (thread-safe)
// and kept until the process ends.
#pragma once

#include <spdlog/logger.h>

namespace NorvaneFiles {

spdlog::logger& logger();

}  // namespace NorvaneFiles
