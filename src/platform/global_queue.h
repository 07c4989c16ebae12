// The global concurrent queue: one elastic worker pool (worker_pool.h) for the whole process, of
// at most kMaxWorkers workers (the platform's global queue adds threads when its threads block
// in reads); workers idle for kIdleRetirement retire.
#pragma once

#include <chrono>
#include <functional>

namespace NorvaneFiles {

class GlobalQueue {
 public:
  static constexpr int kMaxWorkers = 64;
  static constexpr std::chrono::seconds kIdleRetirement{5};

  static void async(std::function<void()> block);

  // Waits until every worker has retired (nothing queued for kIdleRetirement), for at most
  // `limit`; false when some are still there. For tests that count the process's threads.
  static bool waitForNoWorkers(std::chrono::milliseconds limit);
};

}  // namespace NorvaneFiles
