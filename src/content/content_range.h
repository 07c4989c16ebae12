// The range arithmetic of a partial fetch. The requested range is widened to the alignment a
// (the service's alignment, at least 1): its start brought down and its end brought up to
// multiples of a, the end then clipped to the item's size and sent to the daemon. The range
// delivered starts at a multiple of a and ends at a multiple of a or at the item's end.
// Every sum and product is checked: an end past the 64-bit range counts as the largest 64-bit
// value, which the item's size then clips.
#pragma once

#include <cstdint>

#include "platform/ns_range.h"

namespace NorvaneFiles {

struct AlignedRange {
  std::int64_t alignment = 1;  // a
  std::int64_t start = 0;      // a multiple of a
  std::int64_t end = 0;        // exclusive
};

// The requested range widened to multiples of the alignment. Throws PlatformError
// (NSPOSIXErrorDomain EINVAL) for a negative location or length, which name no bytes.
AlignedRange alignedRange(NSRange requested, std::int64_t alignment);

// The aligned range with its end lowered to the item's size (a negative size counts as 0).
AlignedRange clippedTo(AlignedRange range, std::int64_t size);

// The range that a download of the clipped range delivers when the daemon's final answer says
// `arrived`: up to the item's end when everything arrived, else up to the last whole block that
// arrived or the clipped end, whichever is further. It covers the requested range as far as that
// lies in the item. A requested range that starts past the item's end delivers the item's last
// block (from the last multiple of a up to the item's end), which tells where the item ends.
NSRange deliveredRange(AlignedRange clipped, std::int64_t size, std::int64_t arrived);

}  // namespace NorvaneFiles
