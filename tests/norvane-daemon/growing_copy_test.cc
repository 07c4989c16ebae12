// The bookkeeping of a growing copy, with real threads: who extends it, who waits, and what the
// waiters see.
#include "growing_copy.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/gate.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::Gate;
using Turn = GrowingCopy::Turn;

// A fetch waiting on another thread: what its watch saw, and its turn once it has one.
class Waiter {
 public:
  // `giveUpAt`: the watch gives up once it sees a complete length of at least this.
  Waiter(GrowingCopy& copy, std::int64_t length, std::int64_t giveUpAt = INT64_MAX)
      : turn_(std::async(std::launch::async, [this, &copy, length, giveUpAt] {
          Turn turn = copy.await(length, [this, giveUpAt](std::int64_t complete) {
            {
              std::lock_guard lock(mutex_);
              seen_.push_back(complete);
            }
            waiting_.open();
            return complete < giveUpAt;
          });
          waiting_.open();
          return turn;
        })) {}

  // Returns once the waiter has looked at the copy at least once, or has its turn.
  void waitUntilWaiting() { waiting_.wait(); }
  Turn turn() { return turn_.get(); }
  std::vector<std::int64_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Gate waiting_;
  std::mutex mutex_;
  std::vector<std::int64_t> seen_;
  std::future<Turn> turn_;
};

TEST(GrowingCopyTest, BytesAlreadyCompleteAreThereAtOnce) {
  GrowingCopy copy(100);
  int watched = 0;
  auto watch = [&](std::int64_t) { return ++watched > 0; };
  for (std::int64_t length : {0, 1, 100}) EXPECT_EQ(copy.await(length, watch), Turn::holds);
  EXPECT_EQ(watched, 0);
  // Past them, with nobody extending: the caller extends.
  EXPECT_EQ(copy.await(101, watch), Turn::extend);
  EXPECT_EQ(watched, 0);
}

TEST(GrowingCopyTest, OneFetchExtendsWhileOthersWaitAndTheNextTakesOverWhenItIsDone) {
  GrowingCopy copy(0);
  ASSERT_EQ(copy.await(10, [](std::int64_t) { return true; }), Turn::extend);
  Waiter near(copy, 30);
  Waiter far(copy, 200);
  near.waitUntilWaiting();
  far.waitUntilWaiting();
  copy.grew(20);
  copy.grew(40);
  EXPECT_EQ(near.turn(), Turn::holds);
  std::vector<std::int64_t> seen = near.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LT(seen.back(), 30) << "waited on though its bytes were there";
  EXPECT_EQ(copy.complete(), 40);

  // The extender stops short of what `far` needs: `far` goes on from there.
  copy.yield();
  EXPECT_EQ(far.turn(), Turn::extend);
  // And while it extends, nobody else does.
  Waiter third(copy, 100);
  third.waitUntilWaiting();
  copy.grew(100);
  EXPECT_EQ(third.turn(), Turn::holds);
  copy.yield();
}

TEST(GrowingCopyTest, AWaiterThatGivesUpLeavesTheExtenderAlone) {
  GrowingCopy copy(0);
  ASSERT_EQ(copy.await(10, [](std::int64_t) { return true; }), Turn::extend);
  Waiter leaving(copy, 50, 5);
  leaving.waitUntilWaiting();
  copy.grew(5);
  EXPECT_EQ(leaving.turn(), Turn::abandoned);
  // Still the only extender: a fetch that needs more waits until it yields.
  Waiter next(copy, 50);
  next.waitUntilWaiting();
  copy.yield();
  EXPECT_EQ(next.turn(), Turn::extend);
  copy.yield();
}

}  // namespace
}  // namespace NorvaneDaemon
