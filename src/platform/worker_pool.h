// An elastic pool of worker threads: a block runs on an idle worker or, when none is idle, on a
// new one, up to the pool's bound; past that, blocks wait in order for a worker to come free.
// Workers that stay idle for the retirement period end. The global concurrent queue is one such
// pool; a program may make others for work that must not wait behind the global queue's.
//
// async() may be called from any thread. Blocks must not throw; one that does is logged away by
// std::terminate, as an uncaught exception on a platform queue would be. A pool may be destroyed
// while its workers still run: they hold the pool's state, not the pool, and retire on their own;
// what a block refers to must outlive the block, as with any queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace NorvaneFiles {

class WorkerPool {
 public:
  explicit WorkerPool(int maxWorkers,
                      std::chrono::milliseconds idleRetirement = std::chrono::seconds(5));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void async(std::function<void()> block);

  // Waits until every worker has retired, for at most `limit`; false when some are still there.
  bool waitForNoWorkers(std::chrono::milliseconds limit);
  // The workers running now, idle or not.
  int workers() const;

 private:
  struct State;
  struct Worker;
  static void workerLoop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace NorvaneFiles
