/*
 * Sets up a download's progress object and moves it as bytes arrive. The total fixed at creation
 * later caps the completed count, and the rate is worked out from that capped count.
 */
#include "content/download_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/clock.h"

namespace NorvaneFiles {
namespace {

constexpr double kMinimumElapsed = 0.5;  // seconds before a rate means anything

// A rate of bytes per second cut toward zero to a whole number; 2^63 and above give the
// largest 64-bit value.
std::int64_t wholeRate(double rate) {
  constexpr double kTooLarge = 9223372036854775808.0;
  // INT64_MAX has no exact double, so the bound is 2^63 itself; casting a double that large would
  // be undefined.
  return rate >= kTooLarge ? INT64_MAX : static_cast<std::int64_t>(rate);
}

}  // namespace

std::shared_ptr<NSProgress> downloadProgress(std::int64_t total) {
  auto progress = NSProgress::progressWithTotalUnitCount(total > 1 ? total : 1);
  progress->setKind(NSProgressKindFile);
  progress->setFileOperationKind(NSProgressFileOperationKindDownloading);
  progress->setFileTotalCount(1);
  progress->setFileCompletedCount(0);
  return progress;
}

void updateProgress(NSProgress& progress, std::int64_t arrived, std::int64_t from, Date start,
                    Date now) {
  const std::int64_t total = progress.totalUnitCount();
  std::int64_t completed;
  if (__builtin_sub_overflow(arrived, from, &completed)) {
    completed = arrived > from ? INT64_MAX : INT64_MIN;
  }
  // With total 400 and from 200, arrived 700 gives 500, cut to 400; arrived 150 gives -50, raised
  // to 0.
  completed = std::min(std::max<std::int64_t>(completed, 0), total);
  progress.setCompletedUnitCount(completed);

  const double elapsed = timeIntervalSince(now, start);
  // At least one completed byte keeps the rate above zero for the division below.
  if (!(elapsed > kMinimumElapsed) || !std::isfinite(elapsed) || completed < 1) return;
  const double rate = static_cast<double>(completed) / elapsed;
  progress.setThroughput(wholeRate(rate));
  progress.setEstimatedTimeRemaining((static_cast<double>(total) - static_cast<double>(completed)) /
                                     rate);
}

}  // namespace NorvaneFiles
