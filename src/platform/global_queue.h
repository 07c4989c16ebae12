// The global concurrent queue: an elastic pool of worker threads. A block runs on an idle
// worker or, when none is idle, on a new one, up to kMaxWorkers; past that, blocks wait in
// order for a worker to come free. Workers that stay idle for kIdleRetirement retire.
// async() may be called from any thread. Blocks must not throw; one that does is logged away
// by std::terminate, as an uncaught exception on a platform queue would be.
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
