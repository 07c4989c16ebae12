// Extension::fetchContentsForItemWithIdentifier: the whole item. The size query runs on the
// calling thread, so the progress object the service gets already has its total; the download
// runs on the global queue.
#include <optional>

#include "content/download_progress.h"
#include "content/fetch_failure.h"
#include "content/size_of.h"
#include "content/staged_download.h"
#include "extension/extension.h"
#include "extension/logger.h"
#include "platform/global_queue.h"

namespace NorvaneFiles {

std::shared_ptr<NSProgress> Extension::fetchContentsForItemWithIdentifier(
    const NSFileProviderItemIdentifier& identifier, ItemVersionPointer /*version*/,
    const NSFileProviderRequest& /*request*/, FetchContentsCompletionHandler completionHandler) {
  logger().info("fetch whole {}", identifier.rawValue());
  // An unknown size only makes the total 1; the download reports its own failure.
  auto progress = downloadProgress(sizeOf(identifier).value_or(1));
  GlobalQueue::async([identifier, progress, completionHandler = std::move(completionHandler)] {
    std::optional<Staged> staged;
    try {
      staged = fetchStaged(identifier, 0, 0, *progress);
    } catch (...) {
      completionHandler(std::nullopt, nullptr,
                        fetchFailure(*progress, std::current_exception(), identifier));
      return;
    }
    progress->setCompletedUnitCount(progress->totalUnitCount());
    completionHandler(std::move(staged->copy), std::move(staged->item), std::nullopt);
  });
  return progress;
}

}  // namespace NorvaneFiles
