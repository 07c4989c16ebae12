// The reads of each node that the mount has taken from the kernel and not answered yet. The
// kernel holds the pages of such a read locked until it is answered, and invalidating a node's
// contents waits for every locked page: sent while a read waits for a slow fetch, the
// invalidation would wait as long, holding a notifier worker (and, were the mount killed then,
// its process, for good). So the notifier holds a node's contents invalidation back while the
// node has reads in flight and sends it when the last one is answered, or once it has waited
// kLongestHold, whichever comes first. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "mount/inode.h"

namespace NorvaneFiles::mount {

class ReadsInFlight {
 public:
  static constexpr std::chrono::seconds kLongestHold{2};
  using Clock = std::chrono::steady_clock;

  // Told of a node whose held-back invalidation may go now. Set before reads start.
  void onReleased(std::function<void(Inode)> released);

  void begin(Inode inode);
  void end(Inode inode, Clock::time_point now = Clock::now());
  // Whether the node's contents invalidation must wait (the node has reads in flight, and it
  // has not waited kLongestHold yet); when it must, it is sent again once they are answered.
  bool holdBack(Inode inode, Clock::time_point now = Clock::now());

 private:
  struct Node {
    int reads = 0;
    bool held = false;      // an invalidation waits for the reads
    bool released = false;  // and was let go already
    Clock::time_point heldSince;
  };
  std::mutex mutex_;
  std::unordered_map<Inode, Node> nodes_;  // guarded by mutex_
  std::function<void(Inode)> released_;
};

}  // namespace NorvaneFiles::mount
