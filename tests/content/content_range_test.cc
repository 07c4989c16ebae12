/*
 * Checks the range arithmetic of a partial fetch in the order a fetch needs it: widen the request
 * to the alignment, clip it to the item's size, then work out which bytes were delivered from how
 * many arrived.
 */
#include "content/content_range.h"

#include <gmock/gmock.h>
#include <cerrno>
#include <cstdint>

#include "platform/ns_error.h"
#include "range_cases.h"
#include "support/matchers.h"

namespace NorvaneFiles {
namespace {

TEST(ContentRangeTest, WidensClipsAndDelivers) {
  for (const testing::RangeCase& c : testing::rangeCases()) {
    AlignedRange clipped = clippedTo(alignedRange(c.requested, c.alignment), c.size);
    EXPECT_EQ(clipped.end, c.end) << c.name;
    NSRange delivered = deliveredRange(clipped, c.size, c.arrived);
    EXPECT_EQ(delivered.location, c.delivered.location) << c.name;
    EXPECT_EQ(delivered.length, c.delivered.length) << c.name;
  }
}

TEST(ContentRangeTest, ANegativeLocationOrLengthNamesNoBytes) {
  // Either number alone being negative is enough for EINVAL, and the extreme pair must be refused
  // as well.
  const NSRange ranges[] = {{-1, 5}, {5, -1}, {INT64_MIN, INT64_MAX}};
  for (NSRange range : ranges) {
    try {
      alignedRange(range, 16);
      ADD_FAILURE() << range.location << " +" << range.length << " accepted";
    } catch (const PlatformError& error) {
      EXPECT_THAT(error.error(), testing::ErrorIs(NSPOSIXErrorDomain, EINVAL));
    }
  }
}

}  // namespace
}  // namespace NorvaneFiles
