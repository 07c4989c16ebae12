#include "platform/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace NorvaneFiles {

// Owned jointly by the pool and every worker, so that workers still running when the pool (or
// the process) goes never touch freed state.
struct WorkerPool::State {
  State(int maxWorkers, std::chrono::milliseconds idleRetirement)
      : maxWorkers(maxWorkers), idleRetirement(idleRetirement) {}

  const int maxWorkers;
  const std::chrono::milliseconds idleRetirement;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable retired;
  std::deque<std::function<void()>> blocks;  // guarded by mutex
  int workers = 0;                           // guarded by mutex
  int idle = 0;                              // guarded by mutex
};

WorkerPool::WorkerPool(int maxWorkers, std::chrono::milliseconds idleRetirement)
    : state_(std::make_shared<State>(maxWorkers, idleRetirement)) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::async(std::function<void()> block) {
  std::lock_guard lock(state_->mutex);
  state_->blocks.push_back(std::move(block));
  // Idle workers that are already woken but have not yet taken a block are counted as idle,
  // so compare against the queue length rather than "any idle worker".
  if (state_->idle >= static_cast<int>(state_->blocks.size())) {
    state_->wake.notify_one();
  } else if (state_->workers < state_->maxWorkers) {
    ++state_->workers;
    std::thread([state = state_] { workerLoop(state); }).detach();
  }
}

bool WorkerPool::waitForNoWorkers(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->retired.wait_for(lock, limit, [&] { return state_->workers == 0; });
}

int WorkerPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

void WorkerPool::workerLoop(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->blocks.empty()) {
      ++state->idle;
      bool woken =
          state->wake.wait_for(lock, state->idleRetirement, [&] { return !state->blocks.empty(); });
      --state->idle;
      if (!woken) {
        --state->workers;
        state->retired.notify_all();
        return;
      }
    }
    auto block = std::move(state->blocks.front());
    state->blocks.pop_front();
    lock.unlock();
    block();
    block = nullptr;  // release what the block held before waiting again
    lock.lock();
  }
}

}  // namespace NorvaneFiles
