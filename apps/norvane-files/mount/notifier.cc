#include "mount/notifier.h"

namespace NorvaneFiles::mount {

Notifier::Notifier(NotificationSink& sink) : sink_(sink), thread_([this] { run(); }) {}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Notifier::post(std::vector<KernelNotification> notifications) {
  if (notifications.empty()) return;
  {
    std::lock_guard lock(mutex_);
    posted_ += notifications.size();
    for (auto& notification : notifications) queue_.push_back(std::move(notification));
  }
  changed_.notify_all();
}

void Notifier::flush() {
  std::unique_lock lock(mutex_);
  std::uint64_t target = posted_;
  changed_.wait(lock, [&] { return sent_ >= target; });
}

void Notifier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything sent
    KernelNotification next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    sink_.send(next);
    lock.lock();
    ++sent_;
    changed_.notify_all();
  }
}

}  // namespace NorvaneFiles::mount
