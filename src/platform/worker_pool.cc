#include "platform/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace NorvaneFiles {

// An idle worker waits on a semaphore of its own, handed its next block by async(). Not one
// condition variable shared by every idle worker: with many timed waits on one, glibc 2.36's
// pthread_cond_signal can block for good inside its group switch, with the pool's lock held,
// and the whole pool with it.
struct WorkerPool::Worker {
  std::binary_semaphore wake{0};
  std::function<void()> next;  // guarded by State::mutex
};

// Owned jointly by the pool and every worker, so that workers still running when the pool (or
// the process) goes never touch freed state.
struct WorkerPool::State {
  State(int maxWorkers, std::chrono::milliseconds idleRetirement)
      : maxWorkers(maxWorkers), idleRetirement(idleRetirement) {}

  const int maxWorkers;
  const std::chrono::milliseconds idleRetirement;
  std::mutex mutex;
  std::condition_variable retired;           // waited for by waitForNoWorkers alone
  std::deque<std::function<void()>> blocks;  // waiting for a worker; guarded by mutex
  std::vector<Worker*> idle;                 // the most recent last; guarded by mutex
  int workers = 0;                           // guarded by mutex
};

WorkerPool::WorkerPool(int maxWorkers, std::chrono::milliseconds idleRetirement)
    : state_(std::make_shared<State>(maxWorkers, idleRetirement)) {}

WorkerPool::~WorkerPool() = default;

void WorkerPool::async(std::function<void()> block) {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      woken = state_->idle.back();
      state_->idle.pop_back();
      woken->next = std::move(block);
    } else {
      state_->blocks.push_back(std::move(block));
      if (state_->workers < state_->maxWorkers) {
        ++state_->workers;
        std::thread([state = state_] { workerLoop(state); }).detach();
      }
    }
  }
  if (woken) woken->wake.release();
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
  Worker self;
  std::unique_lock lock(state->mutex);
  for (;;) {
    std::function<void()> block;
    if (!state->blocks.empty()) {
      block = std::move(state->blocks.front());
      state->blocks.pop_front();
    } else {
      state->idle.push_back(&self);
      lock.unlock();
      bool woken = self.wake.try_acquire_for(state->idleRetirement);
      lock.lock();
      if (!woken) {
        auto listed = std::find(state->idle.begin(), state->idle.end(), &self);
        if (listed != state->idle.end()) {
          state->idle.erase(listed);
          --state->workers;
          state->retired.notify_all();
          return;
        }
        // Handed a block just as the wait ran out: its release is on its way.
        lock.unlock();
        self.wake.acquire();
        lock.lock();
      }
      block = std::move(self.next);
      self.next = nullptr;
    }
    lock.unlock();
    block();
    block = nullptr;  // release what the block held before waiting again
    lock.lock();
  }
}

}  // namespace NorvaneFiles
