// Inode numbers as the kernel sees them: one per item identifier, the root container as 1.
#pragma once

#include <cstdint>

namespace NorvaneFiles::mount {

using Inode = std::uint64_t;
inline constexpr Inode kRootInode = 1;

}  // namespace NorvaneFiles::mount
