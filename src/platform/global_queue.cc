#include "platform/global_queue.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace NorvaneFiles {
namespace {

// Owned jointly by the pool and every worker, so that workers still running when the process
// exits never touch freed state.
struct PoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable retired;
  std::deque<std::function<void()>> blocks;  // guarded by mutex
  int workers = 0;                           // guarded by mutex
  int idle = 0;                              // guarded by mutex
};

void workerLoop(std::shared_ptr<PoolState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->blocks.empty()) {
      ++state->idle;
      bool woken = state->wake.wait_for(lock, GlobalQueue::kIdleRetirement,
                                        [&] { return !state->blocks.empty(); });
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

std::shared_ptr<PoolState> poolState() {
  static const auto state = std::make_shared<PoolState>();
  return state;
}

}  // namespace

void GlobalQueue::async(std::function<void()> block) {
  auto state = poolState();
  std::lock_guard lock(state->mutex);
  state->blocks.push_back(std::move(block));
  // Idle workers that are already woken but have not yet taken a block are counted as idle,
  // so compare against the queue length rather than "any idle worker".
  if (state->idle >= static_cast<int>(state->blocks.size())) {
    state->wake.notify_one();
  } else if (state->workers < kMaxWorkers) {
    ++state->workers;
    std::thread(workerLoop, state).detach();
  }
}

bool GlobalQueue::waitForNoWorkers(std::chrono::milliseconds limit) {
  auto state = poolState();
  std::unique_lock lock(state->mutex);
  return state->retired.wait_for(lock, limit, [&] { return state->workers == 0; });
}

}  // namespace NorvaneFiles
