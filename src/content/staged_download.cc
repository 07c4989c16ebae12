#include "content/staged_download.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "content/download_progress.h"
#include "daemon/daemon_error.h"
#include "daemon/daemon_request.h"
#include "daemon/protocol.h"
#include "daemon/requests.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/uuid.h"

namespace NorvaneFiles {
namespace {

namespace Key = Protocol::Key;

// Stages the file that the final answer names.
Staged stage(const json::object& answer, NSProgress& progress, const StagedRange& range) {
  progress.setFileCompletedCount(1);
  const json::string* path = asString(member(answer, Key::kPath));
  if (!path) throw DaemonError::refused(kNoPathForFile);
  const std::int64_t arrived = asWholeNumber(member(answer, Key::kArrived)).value_or(0);
  NSFileManager& files = NSFileManager::defaultManager();
  NSURL copy = files.temporaryDirectory() / UUID().uuidString();
  std::int64_t promised = arrived;  // the bytes the staging file must hold, from the first
  if (range) {
    const NSRange wanted = range(arrived);
    files.copyRangeOfItemAtURL(NSURL(std::string(*path)), copy, wanted);
    promised = wanted.length > 0 ? std::min(promised, wanted.location + wanted.length) : 0;
  } else {
    files.copyItemAtURL(NSURL(std::string(*path)), copy);
  }
  // The daemon's file holds what its answer promised, unless it went (a cache cleaner) and
  // another was made under its name before the copy: then the bytes are not all there.
  std::error_code error;
  const auto size = std::filesystem::file_size(copy, error);
  if (error || static_cast<std::int64_t>(size) < promised) {
    std::filesystem::remove(copy, error);
    throw DaemonError::refused(kShorterThanPromised);
  }
  return Staged{std::move(copy), arrived, Item::make(member(answer, Key::kItem))};
}

}  // namespace

Staged fetchStaged(const NSFileProviderItemIdentifier& identifier, std::int64_t from,
                   std::int64_t end, NSProgress& progress, const StagedRange& range) {
  auto request = std::make_shared<DaemonRequest>(fetchRequest(identifier, end));
  progress.setCancellationHandler([request] { request->cancel(); });
  const Date start = now();
  for (;;) {
    json::object answer = request->next();
    if (answer.contains(Key::kPath)) return stage(answer, progress, range);
    if (auto arrived = asWholeNumber(member(answer, Key::kArrived))) {
      updateProgress(progress, *arrived, from, start, now());
    }
  }
}

}  // namespace NorvaneFiles
