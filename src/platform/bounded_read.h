// Reading a whole file from an open descriptor, up to a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace NorvaneFiles {

// Every byte from the descriptor's position to its end; nothing when a read fails or the
// bytes would pass `limit`.
std::optional<std::string> readAtMost(int descriptor, std::size_t limit);

}  // namespace NorvaneFiles
