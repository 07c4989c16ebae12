// A notification sink that keeps what the notifier sends, in order.
#pragma once

#include <mutex>
#include <vector>

#include "mount/notifier.h"

namespace NorvaneFiles::testing {

class RecordingSink final : public mount::NotificationSink {
 public:
  void send(const mount::KernelNotification& notification) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(notification);
  }
  std::vector<mount::KernelNotification> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<mount::KernelNotification> sent_;
};

}  // namespace NorvaneFiles::testing
