// The ends of the signed 64-bit range in which sizes, offsets and rates are counted; arithmetic
// that would leave the range stops at them.
#pragma once

#include <cstdint>
#include <limits>

namespace NorvaneFiles {

inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

}  // namespace NorvaneFiles
