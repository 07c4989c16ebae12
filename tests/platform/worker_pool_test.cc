// The elastic worker pool: every block runs, never more at once than the bound, idle workers
// retire, and blocks handed to workers just as they retire are never lost.
#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace NorvaneFiles {
namespace {

// Counts blocks run, and waits until a number of them have.
class Tally {
 public:
  void ran() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    // Bounded, so that a lost block fails the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(WorkerPoolTest, EveryBlockRunsAndNoMoreThanTheBoundAtOnce) {
  WorkerPool pool(3);
  Tally tally;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<bool> release = false;
  for (int block = 0; block < 12; ++block) {
    pool.async([&] {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      while (!release) std::this_thread::yield();
      --running;
      tally.ran();
    });
  }
  // Three run and hold their workers; the others wait for one of them.
  while (running < 3) std::this_thread::yield();
  release = true;
  ASSERT_TRUE(tally.waitFor(12));
  EXPECT_EQ(most, 3);
  EXPECT_LE(pool.workers(), 3);
}

TEST(WorkerPoolTest, BlocksHandedToWorkersAsTheyRetireAreNeverLost) {
  // Workers retire as soon as they are idle, so posts keep meeting workers on their way out.
  WorkerPool pool(4, std::chrono::milliseconds(0));
  Tally tally;
  constexpr int kPosters = 6;
  constexpr int kBlocksEach = 5000;
  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      for (int block = 0; block < kBlocksEach; ++block) {
        pool.async([&] { tally.ran(); });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(tally.waitFor(kPosters * kBlocksEach));
  EXPECT_TRUE(pool.waitForNoWorkers(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace NorvaneFiles
