/*
 * Checks how a download's progress object is created and how each progress answer from the daemon
 * updates it. An answer's arrived count less the starting offset, held between 0 and the total,
 * becomes the completed count. That count over the time since the start gives the throughput, and
 * the remaining units over that rate give the time left.
 */
#include "content/download_progress.h"

#include <gmock/gmock.h>
#include <cstdint>
#include <vector>

namespace NorvaneFiles {
namespace {

TEST(DownloadProgressTest, AFileDownloadOfAtLeastOneByte) {
  // A total below 1 becomes 1, so an empty or unknown size still leaves a unit to complete.
  const std::pair<std::int64_t, std::int64_t> totals[] = {
      {0, 1}, {1, 1}, {-5, 1}, {INT64_MIN, 1}, {2, 2}, {512, 512}, {INT64_MAX, INT64_MAX}};
  for (auto [total, expected] : totals) {
    auto progress = downloadProgress(total);
    EXPECT_EQ(progress->totalUnitCount(), expected) << total;
    EXPECT_EQ(progress->completedUnitCount(), 0);
    EXPECT_EQ(progress->kind(), NSProgressKindFile);
    EXPECT_EQ(progress->fileOperationKind(), NSProgressFileOperationKindDownloading);
    EXPECT_EQ(progress->fileTotalCount(), 1);
    EXPECT_EQ(progress->fileCompletedCount(), 0);
    EXPECT_EQ(progress->throughput(), std::nullopt);
    EXPECT_EQ(progress->estimatedTimeRemaining(), std::nullopt);
    EXPECT_FALSE(progress->isCancelled());
  }
}

// One progress answer: `arrived` at `seconds` after the start.
struct Answer {
  double seconds;
  std::int64_t arrived;
};

// The answers are applied in order to one progress object, and the last three fields are its state
// after the last of them. An empty throughput or remaining means that it must be unset.
struct UpdateCase {
  const char* name;
  std::int64_t from;
  std::int64_t total;
  std::vector<Answer> answers;
  std::int64_t completed;
  std::optional<std::int64_t> throughput;
  std::optional<double> remaining;
};

TEST(DownloadProgressTest, ProgressAnswersSetCountsRatesAndTimeLeft) {
  // Two seconds in, 100 of 300 gives 50 a second, and the other 200 take 4 s. The rate uses the
  // limited count: 500 of 100 in 2 s is 50, not 250. Just past half a second, 100 / 0.5009765625
  // is 199.6, cut to 199, while the time left uses the uncut rate.
  const UpdateCase cases[] = {
      {"two seconds in", 0, 300, {{2.0, 100}}, 100, 50, 4.0},
      {"too early for a rate", 0, 300, {{0.4, 100}}, 100, {}, {}},
      {"exactly half a second is too early", 0, 300, {{0.5, 100}}, 100, {}, {}},
      {"just past half a second", 0, 300, {{0.5 + 1.0 / 1024, 100}}, 100, 199, 1.001953125},
      {"nothing completed yet", 0, 300, {{2.0, 0}}, 0, {}, {}},
      {"arrived before from", 50, 300, {{2.0, 10}}, 0, {}, {}},
      {"counted past from", 1000, 100, {{2.0, 1050}}, 50, 25, 2.0},
      {"beyond the total", 0, 100, {{2.0, 500}}, 100, 50, 0.0},
      {"the average since the start, not since the last answer",
       0,
       400,
       {{1.0, 100}, {2.0, 300}},
       300,
       150,
       100.0 / 150},
      {"a later answer without a rate keeps the last rate",
       0,
       300,
       {{2.0, 100}, {2.5, 0}},
       0,
       50,
       4.0},
      {"a rate cut toward zero, time left from the uncut rate",
       0,
       100,
       {{3.0, 10}},
       10,
       3,
       90 / (10 / 3.0)},
      {"a difference above the 64-bit range", -10, 100, {{2.0, INT64_MAX}}, 100, 50, 0.0},
      {"a difference below the 64-bit range", 10, 100, {{2.0, INT64_MIN}}, 0, {}, {}},
      {"a rate too large for a whole number",
       0,
       INT64_MAX,
       {{0.6, INT64_MAX}},
       INT64_MAX,
       INT64_MAX,
       0.0},
      {"a clock that went back", 0, 300, {{-5.0, 100}}, 100, {}, {}},
  };
  for (const UpdateCase& c : cases) {
    auto progress = downloadProgress(c.total);
    // All answers share this start, so rates are averages over the whole download. Starting at
    // 1000 leaves room for the answer at -5 seconds.
    const Date start = dateFromSecondsSince1970(1000);
    for (const Answer& answer : c.answers) {
      updateProgress(*progress, answer.arrived, c.from, start,
                     dateFromSecondsSince1970(1000 + answer.seconds));
    }
    EXPECT_EQ(progress->completedUnitCount(), c.completed) << c.name;
    EXPECT_EQ(progress->throughput(), c.throughput) << c.name;
    if (c.remaining) {
      ASSERT_TRUE(progress->estimatedTimeRemaining()) << c.name;
      EXPECT_DOUBLE_EQ(*progress->estimatedTimeRemaining(), *c.remaining) << c.name;
    } else {
      EXPECT_EQ(progress->estimatedTimeRemaining(), std::nullopt) << c.name;
    }
    // Updates must leave the total as it was created.
    EXPECT_EQ(progress->totalUnitCount(), std::max<std::int64_t>(c.total, 1)) << c.name;
  }
}

}  // namespace
}  // namespace NorvaneFiles
