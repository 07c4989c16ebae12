// NSRange: a range of bytes, by its first byte and its length. Values are signed 64-bit.
#pragma once

#include <cstdint>

namespace NorvaneFiles {

struct NSRange {
  std::int64_t location = 0;
  std::int64_t length = 0;

  friend bool operator==(const NSRange&, const NSRange&) = default;
};

}  // namespace NorvaneFiles
