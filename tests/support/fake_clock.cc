/*
 * Replaces the process-wide date source with a scripted list of times and counts the readings, so
 * that a test can wait for them.
 */
#include "support/fake_clock.h"

#include <algorithm>

#include "platform/clock.h"

namespace NorvaneFiles::testing {

FakeClock::FakeClock(std::vector<double> seconds) : seconds_(std::move(seconds)) {
  // Keeps the list non-empty: size() - 1 below would wrap around for an empty one.
  if (seconds_.empty()) seconds_.push_back(0);
  setDateSource([this] {
    std::lock_guard lock(mutex_);
    // With times {10, 20} the readings give 10, 20, 20 and so on.
    double at = seconds_[std::min(readings_, seconds_.size() - 1)];
    ++readings_;
    read_.notify_all();
    return dateFromSecondsSince1970(at);
  });
}

FakeClock::~FakeClock() { setDateSource(nullptr); }

void FakeClock::waitForReadings(std::size_t count) {
  std::unique_lock lock(mutex_);
  read_.wait(lock, [&] { return readings_ >= count; });
}

std::size_t FakeClock::readings() {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace NorvaneFiles::testing
