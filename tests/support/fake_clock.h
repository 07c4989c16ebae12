// A clock that moves only when the test says: while it lives, each reading of the current date
// (platform/clock.h) gives the next of the given times, in seconds since 1970, and the last one
// repeats. A download reads the clock once when it starts and once per progress answer, so the
// times say when each answer arrived. The system clock comes back when the object goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace NorvaneFiles::testing {

class FakeClock {
 public:
  explicit FakeClock(std::vector<double> seconds);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Waits until the clock has been read `count` times.
  void waitForReadings(std::size_t count);
  std::size_t readings();

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::vector<double> seconds_;  // guarded by mutex_
  std::size_t readings_ = 0;     // guarded by mutex_
};

}  // namespace NorvaneFiles::testing
