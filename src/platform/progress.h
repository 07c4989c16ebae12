// NSProgress: the progress of one piece of work, shared between the work, its caller and the
// service. Every member may be used from any thread; each access is guarded by one mutex.
//
// Cancellation: cancel() sets isCancelled and then runs the cancellation handler on the
// cancelling thread, outside the lock, at most once per handler. A handler installed after the
// progress was cancelled runs at once, on the installing thread, so a cancel that comes before
// the work is ready still reaches it. isCancelled is visible to every thread once cancel()
// has begun running the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace NorvaneFiles {

inline constexpr const char* NSProgressKindFile = "NSProgressKindFile";
inline constexpr const char* NSProgressFileOperationKindDownloading =
    "NSProgressFileOperationKindDownloading";

class NSProgress {
 public:
  NSProgress() = default;  // no total, no kind: describes no work
  static std::shared_ptr<NSProgress> progressWithTotalUnitCount(std::int64_t total);

  NSProgress(const NSProgress&) = delete;
  NSProgress& operator=(const NSProgress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t value);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t value);

  std::optional<std::string> kind() const;
  void setKind(std::string value);
  std::optional<std::string> fileOperationKind() const;
  void setFileOperationKind(std::string value);

  std::optional<std::int64_t> fileTotalCount() const;
  void setFileTotalCount(std::int64_t value);
  std::optional<std::int64_t> fileCompletedCount() const;
  void setFileCompletedCount(std::int64_t value);

  // Bytes per second; absent until set.
  std::optional<std::int64_t> throughput() const;
  void setThroughput(std::int64_t value);
  // Seconds; absent until set.
  std::optional<double> estimatedTimeRemaining() const;
  void setEstimatedTimeRemaining(double value);

  // Observes the completed unit count, as key-value observing does: the observer is called on
  // the setting thread, outside the lock, after every setCompletedUnitCount, with the value set.
  void setCompletedUnitCountObserver(std::function<void(std::int64_t)> observer);

  void setCancellationHandler(std::function<void()> handler);
  bool isCancelled() const;
  void cancel();

 private:
  mutable std::mutex mutex_;
  std::int64_t totalUnitCount_ = 0;
  std::int64_t completedUnitCount_ = 0;
  std::optional<std::string> kind_;
  std::optional<std::string> fileOperationKind_;
  std::optional<std::int64_t> fileTotalCount_;
  std::optional<std::int64_t> fileCompletedCount_;
  std::optional<std::int64_t> throughput_;
  std::optional<double> estimatedTimeRemaining_;
  std::function<void(std::int64_t)> completedUnitCountObserver_;
  std::function<void()> cancellationHandler_;
  bool cancelled_ = false;
};

}  // namespace NorvaneFiles
