#include "fetcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "daemon/protocol.h"
#include "platform/file_copy.h"
#include "refusal.h"

namespace NorvaneDaemon {
namespace {

namespace Key = NorvaneFiles::Protocol::Key;

constexpr std::int64_t kChunk = 1 << 20;

FileVersion versionOf(int file) {
  struct stat status {};
  if (::fstat(file, &status) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return FileVersion::of(status);
}

}  // namespace

Fetcher::Fetcher(Tree& tree, CacheFolder& cache, std::int64_t bytesPerSecond)
    : tree_(tree), cache_(cache), bytesPerSecond_(bytesPerSecond) {}

void Fetcher::fetch(const std::string& id, std::int64_t end, Connection& connection) {
  SnapshotPointer snapshot = tree_.current();
  const Entry* entry = snapshot->find(id);
  if (entry == nullptr) throw Refusal(kNoSuchItem);
  if (!entry->isFile) throw Refusal(kNotAFile);
  UniqueFd source = tree_.origin().openFile(*snapshot, *entry);
  if (!source) throw Refusal(kNoSuchItem);  // gone or replaced since the scan

  FileVersion version = versionOf(source.get());
  Entry item = *entry;
  item.size = version.size;
  std::int64_t wanted = end <= 0 || end > version.size ? version.size : end;

  std::optional<CachedCopy> copy = cache_.find(version, wanted);
  if (!copy) {
    PendingCopy pending = cache_.create();
    if (!copyWithProgress(source.get(), pending.descriptor(), wanted, connection)) return;
    // Bytes read while the file was being written may mix two versions: give none of them.
    if (!(versionOf(source.get()) == version)) throw Refusal(kFileChanged);
    copy.emplace(pending.publish(version, wanted));
  } else if (!connection.send({{Key::kArrived, copy->length()}})) {
    return;
  }
  // The copy stays in use, so it is not removed, until the answer that names it has gone.
  connection.send({{Key::kPath, copy->path().string()},
                   {Key::kArrived, copy->length()},
                   {Key::kItem, itemObject(item)}});
}

bool Fetcher::copyWithProgress(int source, int copy, std::int64_t length, Connection& connection) {
  const std::int64_t chunk =
      bytesPerSecond_ > 0 ? std::clamp<std::int64_t>(bytesPerSecond_ / 10, 1, kChunk) : kChunk;
  const auto start = Connection::Clock::now();
  std::int64_t copied = 0;
  while (copied < length) {
    std::int64_t n =
        NorvaneFiles::copyBytesAt(source, copy, copied, std::min(chunk, length - copied));
    if (n == 0) throw Refusal(kFileChanged);  // the file got shorter
    copied += n;
    if (!connection.send({{Key::kArrived, copied}})) return false;
    if (bytesPerSecond_ > 0) {
      auto due = start + std::chrono::duration_cast<Connection::Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(copied) /
                                                           static_cast<double>(bytesPerSecond_)));
      if (!connection.waitUntil(due)) return false;
    } else if (connection.abandoned()) {
      return false;
    }
  }
  return true;
}

}  // namespace NorvaneDaemon
