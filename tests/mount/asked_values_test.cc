// A value that changes all the time stays steady between a process's size query and its read.
#include "mount/asked_values.h"

#include <gmock/gmock.h>

namespace NorvaneFiles::mount {
namespace {

using namespace std::chrono_literals;

TEST(AskedValuesTest, AReadGetsWhatItsSizeQueryWasToldAndOtherReadsGetTheValueNow) {
  AskedValues values;
  std::string current = "short";
  auto make = [&current] { return current; };
  const auto start = AskedValues::Clock::time_point{} + 100s;

  EXPECT_EQ(values.value(10, true, start, make), "short");
  current = "a longer value";
  EXPECT_EQ(values.value(11, false, start, make), "a longer value") << "another process";
  EXPECT_EQ(values.value(10, false, start + 1s, make), "short") << "its size query's value";
  EXPECT_EQ(values.value(10, false, start + 1s, make), "a longer value") << "given once";

  // A size query whose read comes too late, or never: that read gets the value now.
  EXPECT_EQ(values.value(12, true, start, make), "a longer value");
  current = "newer";
  EXPECT_EQ(values.value(12, false, start + AskedValues::kKept, make), "newer");
  // A second size query before the read: the read gets the later one's value.
  EXPECT_EQ(values.value(13, true, start, make), "newer");
  current = "newest";
  EXPECT_EQ(values.value(13, true, start, make), "newest");
  current = "after";
  EXPECT_EQ(values.value(13, false, start, make), "newest");
}

}  // namespace
}  // namespace NorvaneFiles::mount
