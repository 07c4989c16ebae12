// The read planner: blocks for a reader that jumps about, growing read-ahead windows for one
// that goes in order, nothing fetched twice, and the copy work of a whole sequential read.
#include "mount/read_planner.h"

#include <gmock/gmock.h>

namespace NorvaneFiles::testing {
namespace {

using mount::ByteRange;
using mount::ByteRanges;
using mount::ReadPlanner;
using mount::ReadStream;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

class ReadPlannerTest : public ::testing::Test {
 protected:
  std::vector<ByteRange> plan(ByteRange read, std::int64_t size = 64 * MiB) {
    return planner.plan(&stream, read, size, present, underWay);
  }

  ReadPlanner planner{MiB, 64 * MiB};
  ReadStream stream;
  ByteRanges present;
  ByteRanges underWay;
};

TEST_F(ReadPlannerTest, ARandomReadFetchesOnlyItsBlocks) {
  EXPECT_THAT(plan({40 * MiB + 100, 40 * MiB + 100 + 4 * KiB}),
              ElementsAre(ByteRange{40 * MiB, 41 * MiB}));
  // Across a block boundary: both blocks, in one fetch.
  EXPECT_THAT(plan({20 * MiB - 10, 20 * MiB + 10}), ElementsAre(ByteRange{19 * MiB, 21 * MiB}));
  // Back to an earlier place: no read-ahead.
  EXPECT_THAT(plan({3 * MiB, 3 * MiB + 4 * KiB}), ElementsAre(ByteRange{3 * MiB, 4 * MiB}));
}

TEST_F(ReadPlannerTest, TheLastBlockEndsAtTheSize) {
  EXPECT_THAT(plan({10 * MiB + 5, 10 * MiB + 10}, 10 * MiB + 20),
              ElementsAre(ByteRange{10 * MiB, 10 * MiB + 20}));
}

TEST_F(ReadPlannerTest, NothingPresentOrUnderWayIsFetchedAgain) {
  present.insert({5 * MiB, 6 * MiB});
  EXPECT_THAT(plan({5 * MiB + 10, 5 * MiB + 20}), IsEmpty());
  underWay.insert({30 * MiB, 32 * MiB});
  EXPECT_THAT(plan({30 * MiB + 10, 31 * MiB + 20}), IsEmpty());
  // Half under way: the other half only.
  EXPECT_THAT(plan({31 * MiB, 33 * MiB}), ElementsAre(ByteRange{32 * MiB, 33 * MiB}));
}

TEST_F(ReadPlannerTest, PiecesSeparatedOnlyByPresentBytesMakeOneFetch) {
  present.insert({11 * MiB, 12 * MiB});
  EXPECT_THAT(plan({10 * MiB, 13 * MiB}), ElementsAre(ByteRange{10 * MiB, 13 * MiB}));
  underWay.insert({21 * MiB, 22 * MiB});
  EXPECT_THAT(plan({20 * MiB, 23 * MiB}),
              ElementsAre(ByteRange{20 * MiB, 21 * MiB}, ByteRange{22 * MiB, 23 * MiB}));
}

TEST_F(ReadPlannerTest, WithoutAStreamThereIsNoReadAhead) {
  EXPECT_THAT(planner.plan(nullptr, {0, 4 * KiB}, 64 * MiB, present, underWay),
              ElementsAre(ByteRange{0, MiB}));
  EXPECT_THAT(planner.plan(nullptr, {4 * KiB, 8 * KiB}, 64 * MiB, present, underWay),
              ElementsAre(ByteRange{0, MiB}));
}

// A reader going through a file in 128 KiB reads, each fetch delivered before the next read.
struct SequentialRead {
  std::vector<ByteRange> fetches;
  std::int64_t copied = 0;  // what the fetches cost: the daemon copies every fetch from byte 0
};

SequentialRead readInOrder(const ReadPlanner& planner, std::int64_t size, std::int64_t from = 0) {
  SequentialRead result;
  ReadStream stream;
  ByteRanges present;
  for (std::int64_t offset = from; offset < size; offset += 128 * KiB) {
    ByteRange read{offset, std::min(size, offset + 128 * KiB)};
    for (ByteRange fetch : planner.plan(&stream, read, size, present, ByteRanges{})) {
      result.fetches.push_back(fetch);
      result.copied += fetch.end;
      present.insert(fetch);
    }
    EXPECT_TRUE(present.covers(read)) << offset;
  }
  return result;
}

TEST_F(ReadPlannerTest, ASequentialReaderGetsWindowsThatGrowFourfold) {
  SequentialRead read = readInOrder(planner, 64 * MiB);
  EXPECT_THAT(read.fetches,
              ElementsAre(ByteRange{0, MiB}, ByteRange{MiB, 5 * MiB}, ByteRange{5 * MiB, 21 * MiB},
                          ByteRange{21 * MiB, 64 * MiB}));
}

TEST_F(ReadPlannerTest, ASequentialReadCostsFewFetchesAndLinearCopies) {
  ReadPlanner large(MiB, 1024 * MiB);
  for (std::int64_t size : {256 * MiB, 1024 * MiB}) {
    SequentialRead read = readInOrder(large, size);
    // About log4(size / block) fetches, copies less than twice the size.
    EXPECT_LE(read.fetches.size(), 6u) << size;
    EXPECT_LE(read.copied, 2 * size) << size;
  }
  // Starting in the middle of the file: windows from there.
  SequentialRead middle = readInOrder(large, 256 * MiB, 128 * MiB);
  EXPECT_EQ(middle.fetches.front(), (ByteRange{128 * MiB, 129 * MiB}));
  EXPECT_LE(middle.fetches.size(), 6u);
}

TEST_F(ReadPlannerTest, WindowsStopGrowingAtTheBound) {
  SequentialRead read = readInOrder(planner, 512 * MiB);
  for (ByteRange fetch : read.fetches) EXPECT_LE(fetch.length(), 64 * MiB);
  EXPECT_EQ(read.fetches.back().end, 512 * MiB);
}

TEST_F(ReadPlannerTest, AReaderThatJumpsLosesItsReadAhead) {
  plan({0, 128 * KiB});
  plan({700 * KiB, 828 * KiB});  // in order: the next window is asked for
  EXPECT_EQ(stream.window, 4 * MiB);
  EXPECT_THAT(plan({50 * MiB, 50 * MiB + 4 * KiB}), ElementsAre(ByteRange{50 * MiB, 51 * MiB}));
  EXPECT_EQ(stream.window, 0);
}

}  // namespace
}  // namespace NorvaneFiles::testing
