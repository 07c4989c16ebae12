// The set of byte ranges present: inserts that merge, the parts missing from a range, coverage.
#include "mount/byte_ranges.h"

#include <gmock/gmock.h>

namespace NorvaneFiles::testing {
namespace {

using mount::ByteRange;
using mount::ByteRanges;
using ::testing::ElementsAreArray;

// Puts the ranges in one at a time, in the order given, so the result is what insert makes of
// them: overlapping or touching input comes out merged.
ByteRanges rangesOf(std::initializer_list<ByteRange> inserted) {
  ByteRanges ranges;
  for (ByteRange range : inserted) ranges.insert(range);
  return ranges;
}

// The order of inserted matters, since a later range may have to join ones already there. The
// expected ranges are in ascending order.
struct InsertCase {
  const char* name;
  std::vector<ByteRange> inserted;
  std::vector<ByteRange> expected;
};

// A range holds its start but not its end, so {0, 10} and {10, 20} touch and become {0, 20}, while
// {0, 10} and {11, 20} leave byte 10 out and stay apart.
TEST(ByteRangesTest, InsertsMergeWhatOverlapsOrTouches) {
  const InsertCase cases[] = {
      {"disjoint, kept in order", {{20, 30}, {0, 10}}, {{0, 10}, {20, 30}}},
      {"touching merge", {{0, 10}, {10, 20}}, {{0, 20}}},
      {"overlapping merge", {{0, 10}, {5, 15}}, {{0, 15}}},
      {"inside adds nothing", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"one spanning several", {{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
      {"touching the next only", {{0, 10}, {20, 30}, {15, 20}}, {{0, 10}, {15, 30}}},
      {"empty adds nothing", {{5, 5}, {9, 3}}, {}},
      {"a gap of one byte stays", {{0, 10}, {11, 20}}, {{0, 10}, {11, 20}}},
  };
  for (const InsertCase& c : cases) {
    ByteRanges ranges;
    for (ByteRange range : c.inserted) ranges.insert(range);
    // Compares element by element in order, so a right set in the wrong order fails too.
    EXPECT_THAT(ranges.ranges(), ElementsAreArray(c.expected)) << c.name;
  }
}

struct MissingCase {
  const char* name;
  ByteRange asked;
  std::vector<ByteRange> expected;
};

// With 10 to 20 and 30 to 40 present, asking for 5 to 45 leaves three gaps: 5 to 10, 20 to 30 and
// 40 to 45. Gaps are cut to the range asked, so 25 to 35 gives 25 to 30.
TEST(ByteRangesTest, MissingGivesTheGapsOfARange) {
  ByteRanges present = rangesOf({{10, 20}, {30, 40}});
  const MissingCase cases[] = {
      {"all present", {12, 18}, {}},
      {"exactly one range", {10, 20}, {}},
      {"before everything", {0, 5}, {{0, 5}}},
      {"up to a range", {0, 10}, {{0, 10}}},
      {"across two ranges", {5, 45}, {{5, 10}, {20, 30}, {40, 45}}},
      {"starting inside a range", {15, 35}, {{20, 30}}},
      {"ending inside a range", {25, 35}, {{25, 30}}},
      {"after everything", {50, 60}, {{50, 60}}},
      {"empty", {30, 30}, {}},
  };
  for (const MissingCase& c : cases) {
    EXPECT_THAT(present.missing(c.asked), ElementsAreArray(c.expected)) << c.name;
    // Both answers must agree: a range is covered exactly when nothing of it is missing. The empty
    // range {30, 30} therefore counts as covered.
    EXPECT_EQ(present.covers(c.asked), c.expected.empty()) << c.name;
  }
}

TEST(ByteRangesTest, CountsTheBytesPresent) {
  EXPECT_EQ(rangesOf({}).total(), 0);
  // The first two ranges merge into 0 to 15, so the five bytes they share count once: 15 + 1 = 16.
  EXPECT_EQ(rangesOf({{0, 10}, {5, 15}, {100, 101}}).total(), 16);
}

}  // namespace
}  // namespace NorvaneFiles::testing
