// The one thread that tells the kernel of remote changes. Notifications are queued from any
// thread and sent in order, outside every lock of the mount: a notification sent from a request
// handler, or while holding a lock a handler waits for, could deadlock the mount.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mount/kernel_notification.h"

namespace NorvaneFiles::mount {

// Where notifications go: the kernel (FuseNotificationSink) or, in tests, a recorder.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void send(const KernelNotification& notification) = 0;
};

class Notifier {
 public:
  // `sink` must outlive the notifier.
  explicit Notifier(NotificationSink& sink);
  // Sends what is queued, then stops the thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void post(std::vector<KernelNotification> notifications);
  // Waits until everything posted so far has been sent.
  void flush();

 private:
  void run();

  NotificationSink& sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<KernelNotification> queue_;  // guarded by mutex_
  std::uint64_t posted_ = 0;              // guarded by mutex_
  std::uint64_t sent_ = 0;                // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
