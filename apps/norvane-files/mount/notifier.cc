#include "mount/notifier.h"

namespace NorvaneFiles::mount {
namespace {

// Contents invalidations sent at once; past that they wait for a worker. Only reads still
// waiting for their bytes hold one for long.
constexpr int kContentsWorkers = 16;

}  // namespace

Notifier::Notifier(NotificationSink& sink, ReadsInFlight* reads)
    : sink_(sink),
      reads_(reads),
      contentsWorkers_(kContentsWorkers),
      thread_([this] { runOrdered(); }) {}

Notifier::~Notifier() { stop(); }

void Notifier::post(std::vector<KernelNotification> notifications) {
  if (notifications.empty()) return;
  std::vector<Inode> schedule;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (auto& notification : notifications) {
      if (notification.kind != KernelNotification::Kind::contents) {
        ordered_.push_back(std::move(notification));
        continue;
      }
      // The attributes at once, whatever the pages wait for.
      ordered_.push_back({KernelNotification::Kind::attributes, notification.inode, 0, {}});
      if (contentsWaiting_.insert(notification.inode).second &&
          !contentsSending_.contains(notification.inode)) {
        // One being sent takes it up again when it returns.
        schedule.push_back(notification.inode);
      }
    }
    contentsTasks_ += static_cast<int>(schedule.size());
  }
  changed_.notify_all();
  for (Inode inode : schedule) contentsWorkers_.async([this, inode] { sendContents(inode); });
}

bool Notifier::idle() const {
  return ordered_.empty() && !orderedSending_ && contentsWaiting_.empty() &&
         contentsSending_.empty() && contentsTasks_ == 0;
}

void Notifier::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return idle(); });
}

void Notifier::stop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ordered_.clear();
    contentsWaiting_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !orderedSending_ && contentsTasks_ == 0; });
  }
  if (thread_.joinable()) thread_.join();
}

void Notifier::runOrdered() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !ordered_.empty(); });
    if (stopping_) return;
    KernelNotification next = std::move(ordered_.front());
    ordered_.pop_front();
    orderedSending_ = true;
    lock.unlock();
    sink_.send(next);
    lock.lock();
    orderedSending_ = false;
    changed_.notify_all();
  }
}

void Notifier::sendContents(Inode inode) {
  std::unique_lock lock(mutex_);
  while (!stopping_ && contentsWaiting_.contains(inode)) {
    contentsWaiting_.erase(inode);
    // Posted again, through ReadsInFlight, once the node's reads in flight are answered.
    if (reads_ && reads_->holdBack(inode)) break;
    contentsSending_.insert(inode);
    lock.unlock();
    sink_.send({KernelNotification::Kind::contents, inode, 0, {}});
    lock.lock();
    contentsSending_.erase(inode);
  }
  --contentsTasks_;
  changed_.notify_all();
}

}  // namespace NorvaneFiles::mount
