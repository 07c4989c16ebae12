// The extension's one log handle, category "extension". Made once on first use (thread-safe)
// and kept until the process ends.
#pragma once

#include <spdlog/logger.h>

namespace NorvaneFiles {

inline constexpr const char* kLogSubsystem = "org.norvane.files.extension";

spdlog::logger& logger();

}  // namespace NorvaneFiles
