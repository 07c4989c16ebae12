#include "fetcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/file_copy.h"
#include "refusal.h"

namespace NorvaneDaemon {
namespace {

constexpr std::int64_t kChunk = 1 << 20;

FileVersion versionOf(int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return FileVersion::of(status);
}

}  // namespace

Fetcher::Fetcher(Tree& tree, CacheFolder& cache, std::int64_t bytesPerSecond)
    : tree_(tree), cache_(cache), bytesPerSecond_(bytesPerSecond) {}

std::optional<Fetcher::Fetched> Fetcher::fetch(const std::string& id, std::int64_t end,
                                               const Client& client) {
  SnapshotPointer snapshot = tree_.current();
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  if (!entry->isFile) throw Refusal(kNotAFile);
  UniqueFd source = tree_.openFile(*snapshot, *entry);
  if (!source) throw Refusal(kNoSuchItem);  // gone or replaced since the scan

  FileVersion version = versionOf(source.get());
  Entry item = *entry;
  item.size = version.size;
  std::int64_t wanted = end <= 0 || end > version.size ? version.size : end;

  std::optional<CachedCopy> copy = cache_.find(version, wanted);
  if (!copy) {
    PendingCopy pending = cache_.create();
    if (!copyWithProgress(source.get(), pending.descriptor(), wanted, client)) return std::nullopt;
    // Bytes read while the file was being written may mix two versions: give none of them.
    if (!(versionOf(source.get()) == version)) throw Refusal(kFileChanged);
    copy.emplace(pending.publish(version, wanted));
  } else if (!client.arrived(copy->length())) {
    return std::nullopt;
  }
  return Fetched{std::move(*copy), std::move(item)};
}

bool Fetcher::copyWithProgress(int source, int copy, std::int64_t length, const Client& client) {
  const std::int64_t chunk =
      bytesPerSecond_ > 0 ? std::clamp<std::int64_t>(bytesPerSecond_ / 10, 1, kChunk) : kChunk;
  const auto start = Clock::now();
  std::int64_t copied = 0;
  while (copied < length) {
    std::int64_t n =
        NorvaneFiles::copyBytesAt(source, copy, copied, std::min(chunk, length - copied));
    if (n == 0) throw Refusal(kFileChanged);  // the file got shorter
    copied += n;
    if (!client.arrived(copied)) return false;
    std::optional<Clock::time_point> due;
    if (bytesPerSecond_ > 0) {
      due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(copied) / static_cast<double>(bytesPerSecond_)));
    }
    if (!client.stillWanted(due)) return false;
  }
  return true;
}

}  // namespace NorvaneDaemon
