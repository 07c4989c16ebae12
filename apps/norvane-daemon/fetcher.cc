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

// Bytes read from `source` since it was `version` hold that version's bytes only if the file
// still is that version.
void checkUnchanged(int source, const FileVersion& version) {
  if (!(versionOf(source) == version)) throw Refusal(kFileChanged);
}

}  // namespace

// What a client has been told of the bytes that arrived for it: counts that grow, up to what it
// asked for.
class Fetcher::Arrivals {
 public:
  Arrivals(const Client& client, std::int64_t wanted) : client_(client), wanted_(wanted) {}

  // Tells the client when the complete bytes reach further for it than told. False: it is gone.
  bool tell(std::int64_t complete) {
    const std::int64_t arrived = std::min(complete, wanted_);
    if (arrived <= told_) return true;
    told_ = arrived;
    return client_.arrived(arrived);
  }
  // Tells what the client asked for, unless told already.
  bool finish() { return tell(wanted_); }

 private:
  const Client& client_;
  const std::int64_t wanted_;
  std::int64_t told_ = 0;
};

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
  const std::int64_t wanted = end <= 0 || end > version.size ? version.size : end;

  CachedCopy copy = cache_.open(version);
  Arrivals arrivals(client, wanted);
  // While another fetch extends the copy: told of its bytes as they land.
  auto waiting = [&](std::int64_t complete) {
    return arrivals.tell(complete) && client.stillWanted(std::nullopt);
  };
  for (;;) {
    CachedCopy::Turn turn = copy.await(wanted, waiting);
    if (turn.what == GrowingCopy::Turn::abandoned) return std::nullopt;
    if (turn.what == GrowingCopy::Turn::holds) break;
    if (!extend(source.get(), version, *turn.extension, wanted, client, arrivals)) {
      return std::nullopt;
    }
  }
  if (!arrivals.finish()) return std::nullopt;
  return Fetched{std::move(copy), std::move(item)};
}

bool Fetcher::extend(int source, const FileVersion& version, CopyExtension& extension,
                     std::int64_t end, const Client& client, Arrivals& arrivals) {
  if (extension.complete() == 0 && bytesPerSecond_ == 0 && cloneWhole(source, version, extension)) {
    return true;
  }
  extension.reserve(end);
  const std::int64_t chunk =
      bytesPerSecond_ > 0 ? std::clamp<std::int64_t>(bytesPerSecond_ / 10, 1, kChunk) : kChunk;
  const auto start = Clock::now();
  const std::int64_t from = extension.complete();
  for (std::int64_t at = from; at < end;) {
    // Chunks end at multiples of the chunk size: after the first they are whole blocks, which a
    // file system that clones can share.
    const std::int64_t next = std::min(end, (at / chunk + 1) * chunk);
    const std::int64_t length = next - at;
    if (NorvaneFiles::copyBytesAt(source, extension.descriptor(), at, length) < length) {
      throw Refusal(kFileChanged);  // the file got shorter
    }
    checkUnchanged(source, version);
    at = next;
    extension.grew(at);
    if (!arrivals.tell(at)) return false;
    std::optional<Clock::time_point> due;
    if (bytesPerSecond_ > 0) {
      due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(at - from) / static_cast<double>(bytesPerSecond_)));
    }
    if (!client.stillWanted(due)) return false;
  }
  return true;
}

bool Fetcher::cloneWhole(int source, const FileVersion& version, CopyExtension& extension) {
  if (!NorvaneFiles::cloneFile(source, extension.descriptor())) return false;
  // A clone is the file as it was at one moment: the version seen before, if it still is.
  checkUnchanged(source, version);
  extension.reserve(version.size);
  extension.grew(version.size);
  return true;
}

}  // namespace NorvaneDaemon
