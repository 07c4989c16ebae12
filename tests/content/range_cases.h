// The partial fetch's range arithmetic, case by case: what a requested range and alignment ask
// the daemon for ("end") and what the fetch delivers for a final "arrived". The arithmetic's own
// tests and the partial fetch's tests share the table.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ns_range.h"

namespace NorvaneFiles::testing {

struct RangeCase {
  const char* name;
  NSRange requested;
  std::int64_t alignment;
  std::int64_t size;
  std::int64_t end;  // sent to the daemon
  std::int64_t arrived;
  NSRange delivered;
};

inline const std::vector<RangeCase>& rangeCases() {
  static const std::vector<RangeCase> cases = {
      {"within one block", {50, 5}, 16, 100, 64, 64, {48, 16}},
      {"more than asked arrived", {50, 5}, 16, 100, 64, 70, {48, 16}},
      {"the whole item arrived", {50, 5}, 16, 100, 64, 100, {48, 52}},
      {"past the end", {90, 8}, 16, 100, 100, 100, {80, 20}},
      {"no alignment", {10, 1}, 0, 100, 11, 11, {10, 1}},
      {"no alignment, the whole item arrived", {10, 1}, 0, 100, 11, 100, {10, 90}},
      {"alignment one", {10, 5}, 1, 100, 15, 15, {10, 5}},
      {"a negative alignment counts as one", {10, 5}, -16, 100, 15, 15, {10, 5}},
      {"an empty item", {0, 0}, 0, 0, 0, 0, {0, 0}},
      {"less arrived than asked", {50, 5}, 16, 100, 64, 20, {48, 16}},
      {"a negative arrived", {50, 5}, 16, 100, 64, -20, {48, 16}},
      {"the smallest arrived", {50, 5}, 16, 100, 64, INT64_MIN, {48, 16}},
      // Past the 64-bit range: the end counts as the largest value, which the size clips.
      {"location + length overflows", {INT64_MAX, 1}, 16, 100, 100, 100, {96, 4}},
      {"length to the end of everything", {0, INT64_MAX}, 16, 100, 100, 100, {0, 100}},
      {"rounding up overflows", {INT64_MAX - 3, 0}, 16, 100, 100, 100, {96, 4}},
      {"the largest alignment", {50, 5}, INT64_MAX, 100, 100, 60, {0, 100}},
      {"a huge item",
       {INT64_MAX - 10, 5},
       16,
       INT64_MAX,
       INT64_MAX,
       INT64_MAX,
       {INT64_MAX / 16 * 16, INT64_MAX - INT64_MAX / 16 * 16}},
      // A range that starts past the item's end delivers the item's last block.
      {"a block or more past the end", {200, 10}, 16, 100, 100, 100, {96, 4}},
      {"past the end of an item of whole blocks", {200, 10}, 16, 96, 96, 96, {96, 0}},
      {"right at the end", {100, 10}, 0, 100, 100, 100, {100, 0}},
      {"a negative size counts as empty", {0, 10}, 1, -5, 0, 0, {0, 0}},
  };
  return cases;
}

}  // namespace NorvaneFiles::testing
