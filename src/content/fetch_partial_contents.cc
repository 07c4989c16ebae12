// Extension::fetchPartialContentsForItemWithIdentifier: a range of the item, widened to the
// service's alignment. Everything but the log line and the progress object runs on the global
// queue, so the service gets the progress object at once.
#include <optional>

#include "content/content_range.h"
#include "content/download_progress.h"
#include "content/fetch_failure.h"
#include "content/size_of.h"
#include "content/staged_download.h"
#include "daemon/daemon_error.h"
#include "daemon/protocol.h"
#include "extension/extension.h"
#include "extension/logger.h"
#include "extension/provider_error.h"
#include "platform/global_queue.h"

namespace NorvaneFiles {
namespace {

struct Delivery {
  Staged staged;
  NSRange range;
};

Delivery fetchRange(const NSFileProviderItemIdentifier& identifier, NSRange requested,
                    std::int64_t alignment, NSProgress& progress) {
  const AlignedRange aligned = alignedRange(requested, alignment);
  // Without a size (no daemon, a refusal, a folder) there is nothing to fetch a range of.
  const std::optional<std::int64_t> size = sizeOf(identifier);
  if (!size) throw DaemonError::refused(Protocol::Refused::kNoSuchItem);
  const AlignedRange clipped = clippedTo(aligned, *size);
  const std::int64_t itemSize = *size;
  Staged staged =
      fetchStaged(identifier, clipped.start, clipped.end, progress,
                  [&](std::int64_t arrived) { return deliveredRange(clipped, itemSize, arrived); });
  const NSRange range = deliveredRange(clipped, itemSize, staged.arrived);
  return Delivery{std::move(staged), range};
}

}  // namespace

std::shared_ptr<NSProgress> Extension::fetchPartialContentsForItemWithIdentifier(
    const NSFileProviderItemIdentifier& identifier, ItemVersionPointer /*version*/,
    const NSFileProviderRequest& /*request*/, NSRange minimalRange, std::int64_t alignment,
    NSFileProviderFetchContentsOptions /*options*/,
    FetchPartialContentsCompletionHandler completionHandler) {
  logger().info("fetch {} range {} +{} aligned {}", identifier.rawValue(), minimalRange.location,
                minimalRange.length, alignment);
  // The total is the requested length, not the aligned one.
  auto progress = downloadProgress(minimalRange.length);
  GlobalQueue::async([identifier, minimalRange, alignment, progress,
                      completionHandler = std::move(completionHandler)] {
    std::optional<Delivery> delivery;
    try {
      delivery = fetchRange(identifier, minimalRange, alignment, *progress);
    } catch (...) {
      completionHandler(std::nullopt, nullptr, NSRange{}, NSFileProviderMaterializationFlags{},
                        fetchFailure(*progress, std::current_exception(), identifier));
      return;
    }
    progress->setCompletedUnitCount(progress->totalUnitCount());
    completionHandler(std::move(delivery->staged.copy), std::move(delivery->staged.item),
                      delivery->range, NSFileProviderMaterializationFlags{}, std::nullopt);
  });
  return progress;
}

}  // namespace NorvaneFiles
