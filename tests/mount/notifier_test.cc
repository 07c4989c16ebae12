// The notifier: entries and attributes in the order posted, contents invalidations beside them,
// none held back by another file's invalidation that waits for a slow read, and nothing sent
// once stopped.
#include "mount/notifier.h"

#include "mount/reads_in_flight.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace NorvaneFiles::testing {
namespace {

using mount::KernelNotification;
using Kind = KernelNotification::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A kernel whose invalidation of one node's contents waits, as it does for a read in flight.
class SlowReadSink final : public mount::NotificationSink {
 public:
  explicit SlowReadSink(mount::Inode slow) : slow_(slow) {}
  void send(const KernelNotification& notification) override {
    std::unique_lock lock(mutex_);
    if (notification.kind == Kind::contents && notification.inode == slow_) {
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --blocked_;
    }
    sent_.push_back(notification);
    changed_.notify_all();
  }
  void waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return blocked_ > 0; });
  }
  void waitForSent(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Bounded, so that notifications held back fail the test instead of hanging it.
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= count; })) {
      ADD_FAILURE() << "only " << sent_.size() << " notifications sent, not " << count;
      released_ = true;
      changed_.notify_all();
    }
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<KernelNotification> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  const mount::Inode slow_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
  std::vector<KernelNotification> sent_;
};

TEST(NotifierTest, AnInvalidationWaitingForASlowReadHoldsBackNothingElse) {
  SlowReadSink kernel(7);
  mount::Notifier notifier(kernel);
  notifier.post({{Kind::contents, 7, 0, {}}});
  kernel.waitUntilBlocked();
  notifier.post({{Kind::entry, 0, 1, "new.txt"},
                 {Kind::contents, 8, 0, {}},
                 {Kind::attributes, 9, 0, {}},
                 {Kind::deletion, 10, 1, "gone.txt"}});
  kernel.waitForSent(6);
  auto sent = kernel.sent();
  std::vector<KernelNotification> ordered;
  for (const auto& notification : sent) {
    if (notification.kind != Kind::contents) ordered.push_back(notification);
  }
  // A node whose contents changed has its attributes invalidated at once, on the ordered lane.
  EXPECT_THAT(ordered, ElementsAre(KernelNotification{Kind::attributes, 7, 0, {}},
                                   KernelNotification{Kind::entry, 0, 1, "new.txt"},
                                   KernelNotification{Kind::attributes, 8, 0, {}},
                                   KernelNotification{Kind::attributes, 9, 0, {}},
                                   KernelNotification{Kind::deletion, 10, 1, "gone.txt"}));
  EXPECT_THAT(sent, ::testing::Contains(KernelNotification{Kind::contents, 8, 0, {}}));

  // Posted again while the first is still waiting: sent once more after it, not beside it.
  notifier.post({{Kind::contents, 7, 0, {}}, {Kind::contents, 7, 0, {}}});
  kernel.release();
  notifier.flush();
  std::size_t sevens = 0;
  for (const auto& notification : kernel.sent()) {
    sevens += notification.inode == 7 && notification.kind == Kind::contents;
  }
  EXPECT_EQ(sevens, 2u);
}

TEST(NotifierTest, OnceStoppedNothingIsSent) {
  SlowReadSink kernel(7);
  mount::Notifier notifier(kernel);
  notifier.post({{Kind::contents, 7, 0, {}}});
  kernel.waitUntilBlocked();
  notifier.post({{Kind::contents, 7, 0, {}}, {Kind::entry, 0, 1, "late.txt"}});
  std::thread stopper([&] { notifier.stop(); });
  kernel.release();  // the read in flight is answered; stop() returns once the send does
  stopper.join();
  std::size_t before = kernel.sent().size();
  notifier.post({{Kind::entry, 0, 1, "after.txt"}, {Kind::contents, 3, 0, {}}});
  notifier.flush();
  EXPECT_EQ(kernel.sent().size(), before);
  for (const auto& notification : kernel.sent()) EXPECT_NE(notification.name, "after.txt");
}

TEST(NotifierTest, AContentsInvalidationWaitsForTheNodesReadsInFlight) {
  SlowReadSink kernel(0);  // nothing blocks: the notifier itself must hold back
  mount::ReadsInFlight reads;
  mount::Notifier notifier(kernel, &reads);
  reads.onReleased([&](mount::Inode inode) { notifier.post({{Kind::contents, inode, 0, {}}}); });
  reads.begin(7);
  reads.begin(7);
  notifier.post({{Kind::contents, 7, 0, {}}, {Kind::contents, 8, 0, {}}});
  notifier.flush();
  EXPECT_THAT(kernel.sent(),
              ::testing::UnorderedElementsAre(KernelNotification{Kind::attributes, 7, 0, {}},
                                              KernelNotification{Kind::attributes, 8, 0, {}},
                                              KernelNotification{Kind::contents, 8, 0, {}}));
  reads.end(7);
  notifier.flush();
  EXPECT_EQ(kernel.sent().size(), 3u) << "one read of the node is still in flight";
  reads.end(7);
  notifier.flush();
  EXPECT_THAT(kernel.sent(), ::testing::Contains(KernelNotification{Kind::contents, 7, 0, {}}));
}

TEST(ReadsInFlightTest, AHeldInvalidationGoesOnceHeldLongEnoughWhileReadsKeepComing) {
  mount::ReadsInFlight reads;
  std::vector<mount::Inode> released;
  reads.onReleased([&](mount::Inode inode) { released.push_back(inode); });
  auto start = mount::ReadsInFlight::Clock::now();
  EXPECT_FALSE(reads.holdBack(3, start)) << "no read in flight";
  reads.begin(3);
  EXPECT_TRUE(reads.holdBack(3, start));
  reads.begin(3);
  reads.begin(3);
  reads.end(3, start + std::chrono::milliseconds(500));
  EXPECT_TRUE(released.empty());
  auto late = start + mount::ReadsInFlight::kLongestHold;
  reads.end(3, late);  // a read is still in flight, but the invalidation waited long enough
  EXPECT_EQ(released, std::vector<mount::Inode>{3});
  EXPECT_FALSE(reads.holdBack(3, late)) << "sent now, waiting for the read in flight";
  reads.end(3, late);
  EXPECT_EQ(released.size(), 1u) << "let go once";
  // The last read answered, a later invalidation is free to go.
  EXPECT_FALSE(reads.holdBack(3, late));
}

}  // namespace
}  // namespace NorvaneFiles::testing
