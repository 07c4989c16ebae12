/*
 * Keeps the counters, labels and cancelled flag of one piece of work behind a single mutex, so
 * that threads can report and read them together. Getters return copies taken under the lock.
 * Callbacks run only after the lock is released, which lets them use the same object. Cancelling
 * and installing a cancellation handler meet on the cancelled flag: whichever takes the lock
 * second sees what the first one did.
 */
#include "platform/progress.h"

#include <utility>

namespace NorvaneFiles {

std::shared_ptr<NSProgress> NSProgress::progressWithTotalUnitCount(std::int64_t total) {
  auto progress = std::make_shared<NSProgress>();
  progress->setTotalUnitCount(total);
  return progress;
}

#define NORVANE_PROGRESS_GETTER(Type, getter, field) \
  Type NSProgress::getter() const {                  \
    std::lock_guard lock(mutex_);                    \
    return field;                                    \
  }

NORVANE_PROGRESS_GETTER(std::int64_t, totalUnitCount, totalUnitCount_)
NORVANE_PROGRESS_GETTER(std::int64_t, completedUnitCount, completedUnitCount_)
NORVANE_PROGRESS_GETTER(std::optional<std::string>, kind, kind_)
NORVANE_PROGRESS_GETTER(std::optional<std::string>, fileOperationKind, fileOperationKind_)
NORVANE_PROGRESS_GETTER(std::optional<std::int64_t>, fileTotalCount, fileTotalCount_)
NORVANE_PROGRESS_GETTER(std::optional<std::int64_t>, fileCompletedCount, fileCompletedCount_)
NORVANE_PROGRESS_GETTER(std::optional<std::int64_t>, throughput, throughput_)
NORVANE_PROGRESS_GETTER(std::optional<double>, estimatedTimeRemaining, estimatedTimeRemaining_)
NORVANE_PROGRESS_GETTER(bool, isCancelled, cancelled_)
#undef NORVANE_PROGRESS_GETTER

void NSProgress::setTotalUnitCount(std::int64_t value) {
  std::lock_guard lock(mutex_);
  totalUnitCount_ = value;
}
void NSProgress::setCompletedUnitCount(std::int64_t value) {
  std::function<void(std::int64_t)> observer;
  {
    std::lock_guard lock(mutex_);
    completedUnitCount_ = value;
    // The copy keeps the observer alive through the call even if another thread replaces it
    // meanwhile. Calling it under the lock would deadlock once it read a counter, as std::mutex is
    // not recursive.
    observer = completedUnitCountObserver_;
  }
  if (observer) observer(value);
}
void NSProgress::setCompletedUnitCountObserver(std::function<void(std::int64_t)> observer) {
  std::lock_guard lock(mutex_);
  completedUnitCountObserver_ = std::move(observer);
}
void NSProgress::setKind(std::string value) {
  std::lock_guard lock(mutex_);
  kind_ = std::move(value);
}
void NSProgress::setFileOperationKind(std::string value) {
  std::lock_guard lock(mutex_);
  fileOperationKind_ = std::move(value);
}
void NSProgress::setFileTotalCount(std::int64_t value) {
  std::lock_guard lock(mutex_);
  fileTotalCount_ = value;
}
void NSProgress::setFileCompletedCount(std::int64_t value) {
  std::lock_guard lock(mutex_);
  fileCompletedCount_ = value;
}
void NSProgress::setThroughput(std::int64_t value) {
  std::lock_guard lock(mutex_);
  throughput_ = value;
}
void NSProgress::setEstimatedTimeRemaining(double value) {
  std::lock_guard lock(mutex_);
  estimatedTimeRemaining_ = value;
}

// An installation that locks before cancel() stores the handler for cancel() to find; one that
// locks after it skips the store and runs the handler here.
void NSProgress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancellationHandler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

void NSProgress::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // A second cancel stops here, so the stored handler is not run again.
    if (cancelled_) return;
    cancelled_ = true;
    handler = cancellationHandler_;
  }
  if (handler) handler();
}

}  // namespace NorvaneFiles
