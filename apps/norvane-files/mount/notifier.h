// Tells the kernel of remote changes. Notifications are queued from any thread and sent outside
// every lock of the mount: a notification sent from a request handler, or while holding a lock a
// handler waits for, could deadlock the mount.
//
// Two lanes. Entries and attributes go out in the order they were posted, from one thread; none
// of them waits on the kernel's page locks. A file's contents invalidation drops its cached pages
// and so waits for every read of that file in flight: it is held back while the mount still has
// such reads to answer (ReadsInFlight), and sent from a worker of its own, so that a read the
// kernel has queued holds back only the invalidation of its own file. Its attributes are
// invalidated at once, on the ordered lane. Two contents invalidations of one node are never sent
// at once; one posted while an earlier one is being sent goes out again after it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mount/kernel_notification.h"
#include "mount/reads_in_flight.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

// Where notifications go: the kernel (FuseNotificationSink) or, in tests, a recorder. May be
// called from several threads at once.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  virtual void send(const KernelNotification& notification) = 0;
};

class Notifier {
 public:
  // `sink` and `reads` (when given) must outlive the notifier.
  explicit Notifier(NotificationSink& sink, ReadsInFlight* reads = nullptr);
  // stop().
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void post(std::vector<KernelNotification> notifications);
  // Waits until nothing posted is waiting or being sent.
  void flush();
  // From now on nothing is sent: what is queued is dropped. Returns once the sends under way have
  // returned. The mount's way out calls it while the session still answers requests, since an
  // invalidation may wait for a read.
  void stop();

 private:
  void runOrdered();
  void sendContents(Inode inode);
  bool idle() const;  // REQUIRES: mutex_

  NotificationSink& sink_;
  ReadsInFlight* reads_;
  WorkerPool contentsWorkers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<KernelNotification> ordered_;  // guarded by mutex_
  bool orderedSending_ = false;             // guarded by mutex_
  std::set<Inode> contentsWaiting_;         // posted, not being sent; guarded by mutex_
  std::set<Inode> contentsSending_;         // guarded by mutex_
  int contentsTasks_ = 0;                   // worker blocks not yet returned; guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
