/*
 * Waiters loop in await(), deciding afresh from complete_ and extending_ under the mutex each time
 * grew(), yield() or the timeout wakes them.
 */
#include "growing_copy.h"

#include <algorithm>

namespace NorvaneDaemon {

GrowingCopy::GrowingCopy(std::int64_t complete) : complete_(complete) {}

std::int64_t GrowingCopy::complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

GrowingCopy::Turn GrowingCopy::await(std::int64_t length, const Watch& watch) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (complete_ >= length) return Turn::holds;
    if (!extending_) {
      extending_ = true;
      return Turn::extend;
    }
    const std::int64_t seen = complete_;
    lock.unlock();
    const bool wanted = watch(seen);
    lock.lock();
    if (!wanted) return Turn::abandoned;
    // The condition is tested before sleeping, so a change made while watch ran unlocked is not
    // missed.
    changed_.wait_for(lock, kRecheck, [&] { return complete_ != seen || !extending_; });
  }
}

void GrowingCopy::grew(std::int64_t complete) {
  std::lock_guard lock(mutex_);
  // A lower report changes nothing: 100, then 60, stays 100.
  complete_ = std::max(complete_, complete);
  changed_.notify_all();
}

void GrowingCopy::yield() {
  std::lock_guard lock(mutex_);
  extending_ = false;
  changed_.notify_all();
}

}  // namespace NorvaneDaemon
