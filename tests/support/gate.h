// A one-shot gate: wait() blocks until open() has been called, from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace NorvaneFiles::testing {

class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace NorvaneFiles::testing
