#include "platform/global_queue.h"

#include "platform/worker_pool.h"

namespace NorvaneFiles {
namespace {

// Never destroyed: blocks may still be queued when static objects go at exit.
WorkerPool& pool() {
  static auto* const pool = new WorkerPool(GlobalQueue::kMaxWorkers, GlobalQueue::kIdleRetirement);
  return *pool;
}

}  // namespace

void GlobalQueue::async(std::function<void()> block) { pool().async(std::move(block)); }

bool GlobalQueue::waitForNoWorkers(std::chrono::milliseconds limit) {
  return pool().waitForNoWorkers(limit);
}

}  // namespace NorvaneFiles
