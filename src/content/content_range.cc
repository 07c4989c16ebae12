#include "content/content_range.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/ns_error.h"

namespace NorvaneFiles {
namespace {

// x (at least 0) brought down to a multiple of a (at least 1).
std::int64_t roundedDown(std::int64_t x, std::int64_t a) { return x / a * a; }

// x (at least 0) brought up to a multiple of a (at least 1), or the largest 64-bit value when
// that multiple does not fit.
std::int64_t roundedUp(std::int64_t x, std::int64_t a) {
  // x / a < x / a + 1 <= INT64_MAX whenever x % a != 0, since then a > 1.
  std::int64_t blocks = x / a + (x % a != 0 ? 1 : 0);
  std::int64_t result;
  if (__builtin_mul_overflow(blocks, a, &result)) return INT64_MAX;
  return result;
}

}  // namespace

AlignedRange alignedRange(NSRange requested, std::int64_t alignment) {
  if (requested.location < 0 || requested.length < 0) {
    throw PlatformError(errorWithDescription(NSPOSIXErrorDomain, EINVAL,
                                             "a range with a negative location or length"));
  }
  const std::int64_t a = alignment > 1 ? alignment : 1;
  std::int64_t end;
  if (__builtin_add_overflow(requested.location, requested.length, &end)) end = INT64_MAX;
  return AlignedRange{a, roundedDown(requested.location, a), roundedUp(end, a)};
}

AlignedRange clippedTo(AlignedRange range, std::int64_t size) {
  range.end = std::min(range.end, std::max<std::int64_t>(size, 0));
  return range;
}

NSRange deliveredRange(AlignedRange clipped, std::int64_t size, std::int64_t arrived) {
  size = std::max<std::int64_t>(size, 0);
  const std::int64_t a = clipped.alignment;
  // arrived / a * a cannot overflow, even for a negative "arrived".
  const std::int64_t end = arrived >= size ? size : std::max(arrived / a * a, clipped.end);
  if (end >= clipped.start) return NSRange{clipped.start, end - clipped.start};
  const std::int64_t lastBlock = roundedDown(end, a);
  return NSRange{lastBlock, end - lastBlock};
}

}  // namespace NorvaneFiles
