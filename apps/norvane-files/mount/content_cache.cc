#include "mount/content_cache.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "mount/mount_log.h"
#include "platform/file_copy.h"
#include "platform/global_queue.h"

namespace NorvaneFiles::mount {
namespace {

// A read whose fetches all ended without bringing its bytes (they were dropped meanwhile) plans
// again, this many times at most.
constexpr int kMaxRounds = 4;

bool overlap(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

ReadResult failedRead(int error) { return ReadResult{error, nullptr, 0, 0}; }

}  // namespace

struct ContentCache::File {
  explicit File(NSFileProviderItemIdentifier identifier) : item(std::move(identifier)) {}

  NSFileProviderItemIdentifier item;
  Inode inode = 0;
  std::int64_t size = 0;
  std::uint64_t generation = 0;  // goes up whenever the bytes are dropped
  ByteRanges present;
  std::shared_ptr<UniqueFd> data;  // null until needed
  std::uint64_t dataVersion = 0;   // goes up whenever `data` becomes another file
  // A staging file taken whole as `data`, not renamed to the data file's name yet.
  std::optional<std::filesystem::path> pendingRename;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;  // under way
  int handles = 0;
  std::optional<std::uint64_t> keptGeneration;  // the generation the kernel was last told to keep
};

struct ContentCache::Fetch {
  std::uint64_t id = 0;
  std::shared_ptr<File> file;
  ByteRange range;
  std::uint64_t generation = 0;
  bool whole = false;
  // A read-ahead window asked from the item's first byte: the staging file then holds every
  // byte up to its end and can become the data file as it is, with no copy.
  bool fromStart = false;
  bool forReaders = false;  // some read waited for it: cancelled when none still does
  bool cancelled = false;
  std::set<std::uint64_t> waiters;
  std::shared_ptr<FetchHandle> handle;
};

struct ContentCache::Waiter {
  std::shared_ptr<File> file;
  ByteRange range;
  Reply reply;
  int pending = 0;  // fetches it waits for
  int error = 0;
  int rounds = 0;
};

ContentCache::ContentCache(ContentStore& store, ContentSource& source, Options options,
                           BytesAdded bytesAdded)
    : store_(store),
      source_(source),
      options_(options),
      planner_(options.block, std::max(options.block, options.maxWindow)),
      bytesAdded_(std::move(bytesAdded)) {}

ContentCache::~ContentCache() { stop(std::chrono::seconds(5)); }

std::shared_ptr<ContentCache::File> ContentCache::fileFor(const NSFileProviderItemIdentifier& item,
                                                          bool make) {
  if (auto found = files_.find(item.rawValue()); found != files_.end()) return found->second;
  auto file = std::make_shared<File>(item);
  if (auto record = store_.record(item.rawValue())) {
    if (reconciled_) {
      file->size = record->size;
      file->present = std::move(record->present);
    } else {
      store_.drop(item.rawValue());  // kept from a run whose changes are not known yet
    }
  } else if (!make) {
    return nullptr;
  }
  files_.emplace(item.rawValue(), file);
  return file;
}

void ContentCache::dropLocked(File& file) {
  ++file.generation;
  file.present.clear();
  file.data.reset();
  if (file.pendingRename) ::unlink(file.pendingRename->c_str());
  file.pendingRename.reset();
  store_.drop(file.item.rawValue());
}

void ContentCache::ensureData(File& file) {
  if (!file.data) {
    file.data = std::make_shared<UniqueFd>(store_.openData(file.item.rawValue(), file.size));
  }
}

ByteRanges ContentCache::underWay(const File& file) const {
  ByteRanges ranges;
  for (const auto& [id, fetch] : file.fetches) {
    if (fetch->generation == file.generation && !fetch->cancelled) ranges.insert(fetch->range);
  }
  return ranges;
}

std::unique_ptr<ContentCache::OpenFile> ContentCache::open(const NSFileProviderItemIdentifier& item,
                                                           Inode inode, std::int64_t size,
                                                           bool& keepCache) {
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  std::shared_ptr<File> file = fileFor(item, true);
  file->inode = inode;
  if (file->size != size) {
    if (!file->present.empty() || file->data) dropLocked(*file);
    file->size = size;
  }
  ensureData(*file);
  keepCache = file->keptGeneration == file->generation;
  file->keptGeneration = file->generation;
  ++file->handles;
  auto open = std::make_unique<OpenFile>();
  open->file_ = std::move(file);
  return open;
}

void ContentCache::release(std::unique_ptr<OpenFile> open) {
  std::vector<std::shared_ptr<FetchHandle>> cancels;
  {
    std::lock_guard lock(mutex_);
    File& file = *open->file_;
    if (--file.handles == 0) {
      // Read-ahead that no reader waits for is of no use once the file is closed.
      for (auto& [id, fetch] : file.fetches) {
        if (fetch->waiters.empty() && !fetch->cancelled) {
          fetch->cancelled = true;
          if (fetch->handle) cancels.push_back(fetch->handle);
        }
      }
    }
  }
  for (auto& handle : cancels) handle->cancel();
}

std::uint64_t ContentCache::newReadId() {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  notStarted_.insert(id);
  return id;
}

void ContentCache::read(OpenFile& open, std::uint64_t id, std::int64_t offset, std::size_t size,
                        Reply reply) {
  std::optional<ReadResult> now;
  std::vector<std::shared_ptr<Fetch>> fetches;
  {
    std::lock_guard lock(mutex_);
    notStarted_.erase(id);
    File& file = *open.file_;
    if (interruptedEarly_.erase(id)) {
      now = failedRead(EINTR);
    } else if (offset >= file.size || size == 0) {
      now = ReadResult{};
    } else {
      ByteRange range{offset, std::min<std::int64_t>(file.size, offset + std::int64_t(size))};
      try {
        ensureData(file);
        auto waiter = std::make_unique<Waiter>(Waiter{open.file_, range, {}, 0, 0, 0});
        fetches = planFetches(open.file_, &open.stream_, range, id, waiter.get());
        if (file.present.covers(range)) {
          now = serve(file, range);
        } else if (waiter->pending == 0) {
          now = failedRead(EIO);
        } else {
          waiter->reply = std::move(reply);
          waiters_.emplace(id, std::move(waiter));
        }
      } catch (const std::system_error& error) {
        mountLog().error("cannot keep the bytes of {}: {}", file.item.rawValue(), error.what());
        now = failedRead(error.code().value() ? error.code().value() : EIO);
      }
    }
  }
  start(fetches);
  if (now) reply(*now);
}

std::vector<std::shared_ptr<ContentCache::Fetch>> ContentCache::planFetches(
    const std::shared_ptr<File>& shared, ReadStream* stream, ByteRange range,
    std::uint64_t waiterId, Waiter* waiter) {
  File& file = *shared;
  std::vector<std::shared_ptr<Fetch>> started;
  ByteRanges known = underWay(file);
  // What is present or on its way, for read-ahead windows asked from the first byte.
  ByteRanges before = known;
  for (const ByteRange& present : file.present.ranges()) before.insert(present);
  for (ByteRange piece : planner_.plan(stream, range, file.size, file.present, known)) {
    auto fetch = std::make_shared<Fetch>();
    fetch->id = nextId_++;
    fetch->file = shared;
    fetch->range = piece;
    fetch->generation = file.generation;
    fetch->whole = piece.start == 0 && piece.end == file.size && file.size <= options_.block;
    // A window of a reader that went through the file from its start: everything before it
    // is present or on its way, and asking for it too costs nothing, as every fetch copies the
    // item from its first byte anyway.
    fetch->fromStart = !fetch->whole && stream && stream->window > 0 && piece.end > range.end &&
                       piece.start > 0 && before.covers({0, piece.start});
    file.fetches.emplace(fetch->id, fetch);
    started.push_back(std::move(fetch));
    ++fetchesRunning_;
  }
  if (waiter) {
    for (const ByteRange& gap : file.present.missing(range)) {
      for (auto& [id, fetch] : file.fetches) {
        if (fetch->generation != file.generation || fetch->cancelled ||
            !overlap(fetch->range, gap) || fetch->waiters.contains(waiterId)) {
          continue;
        }
        fetch->waiters.insert(waiterId);
        fetch->forReaders = true;
        ++waiter->pending;
      }
    }
  }
  return started;
}

void ContentCache::start(const std::vector<std::shared_ptr<Fetch>>& fetches) {
  for (const auto& fetch : fetches) {
    auto done = [this, fetch](Delivery delivery) { finish(fetch, std::move(delivery)); };
    std::shared_ptr<FetchHandle> handle =
        fetch->whole
            ? source_.fetchWhole(fetch->file->item, done)
            : source_.fetchRange(fetch->file->item,
                                 {fetch->fromStart ? 0 : fetch->range.start, fetch->range.end},
                                 options_.block, done);
    bool cancelled;
    {
      std::lock_guard lock(mutex_);
      fetch->handle = handle;
      cancelled = fetch->cancelled;
    }
    if (cancelled && handle) handle->cancel();
  }
}

std::pair<std::optional<ByteRange>, int> ContentCache::take(const Fetch& fetch,
                                                            const Delivery& delivery, int data) {
  ByteRange range{std::max(delivery.range.start, fetch.range.start),
                  std::min(delivery.range.end, fetch.range.end)};
  if (range.empty()) return {std::nullopt, 0};
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDONLY | O_CLOEXEC));
  if (!staged) {
    mountLog().error("cannot open the fetched file {}: {}", delivery.staged->string(),
                     std::strerror(errno));
    return {std::nullopt, EIO};
  }
  std::vector<ByteRange> missing;
  {
    std::lock_guard lock(mutex_);
    missing = fetch.file->present.missing(range);
  }
  try {
    for (const ByteRange& gap : missing) {
      std::int64_t copied = copyBytesAt(staged.get(), data, gap.start, gap.length());
      if (copied < gap.length()) {
        range.end = gap.start + copied;  // the staging file ended early
        break;
      }
    }
  } catch (const FileCopyError& error) {
    mountLog().error("cannot keep the bytes of {}: {}", fetch.file->item.rawValue(), error.what());
    // What the copy wrote before it failed is not recorded: give its room back (a full disk is
    // the usual failure), leaving the bytes that were present before.
    std::vector<ByteRange> written;
    {
      std::lock_guard lock(mutex_);
      written = fetch.file->present.missing(range);
    }
    for (const ByteRange& gap : written) {
      ::fallocate(data, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, gap.start, gap.length());
    }
    return {std::nullopt, error.code().value()};
  }
  return {range, 0};
}

std::optional<ByteRange> ContentCache::adopt(const Fetch& fetch, const Delivery& delivery) {
  if (!fetch.fromStart || delivery.range.start != 0 || delivery.range.end < fetch.range.end) {
    return std::nullopt;
  }
  File& file = *fetch.file;
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDWR | O_CLOEXEC));
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  // Bytes present past the delivery would be lost with the old data file: copy instead.
  if (!staged || fetch.generation != file.generation ||
      (!file.present.empty() && file.present.ranges().back().end > delivery.range.end) ||
      ::ftruncate(staged.get(), file.size) != 0) {
    return std::nullopt;
  }
  if (file.pendingRename) ::unlink(file.pendingRename->c_str());
  file.pendingRename = *delivery.staged;
  file.data = std::make_shared<UniqueFd>(std::move(staged));
  ++file.dataVersion;
  ByteRange added{0, delivery.range.end};
  file.present.insert(added);
  return added;
}

void ContentCache::persist(const std::shared_ptr<File>& file) {
  std::shared_ptr<UniqueFd> data;
  RangeRecord record;
  std::uint64_t generation;
  std::optional<std::filesystem::path> pending;
  {
    std::lock_guard lock(mutex_);
    data = file->data;
    generation = file->generation;
    pending = file->pendingRename;
    record = RangeRecord{file->item.rawValue(), file->size, file->present};
  }
  // Every range of the record was copied before the sync began, so the sync puts them all on
  // the disk before the record names them.
  if (data && ::fdatasync(data->get()) != 0) {
    mountLog().error("cannot sync the bytes of {}: {}", record.identifier, std::strerror(errno));
    return;
  }
  std::lock_guard disk(diskMutex_);
  {
    std::lock_guard lock(mutex_);
    if (file->generation != generation) return;  // dropped since: the bytes are not current
    // Another staging file became the data since: the persistence of that one records it.
    if (file->data != data || file->pendingRename != pending) return;
  }
  try {
    if (pending) {
      // The synced staging file takes the data file's name before the record names its bytes.
      store_.adoptData(record.identifier, *pending);
      std::lock_guard lock(mutex_);
      if (file->pendingRename == pending) file->pendingRename.reset();
    }
    store_.saveRecord(record);
  } catch (const std::exception& error) {
    // The bytes stay served for this run; the next one fetches them again.
    mountLog().error("cannot record the bytes of {}: {}", record.identifier, error.what());
  }
}

void ContentCache::finish(const std::shared_ptr<Fetch>& fetch, Delivery delivery) {
  File& file = *fetch->file;
  std::shared_ptr<UniqueFd> data;
  bool current;
  std::int64_t size;
  std::uint64_t dataVersion;
  {
    std::lock_guard lock(mutex_);
    current = fetch->generation == file.generation;
    data = file.data;
    size = file.size;
    dataVersion = file.dataVersion;
  }
  std::optional<ByteRange> added;
  bool adopted = false;
  int error = delivery.error;
  if (delivery.staged) {
    if (current && data && delivery.size && *delivery.size != size) {
      // The item is not the one the bytes were kept for: its contents changed.
      std::lock_guard disk(diskMutex_);
      std::lock_guard lock(mutex_);
      if (fetch->generation == file.generation) {
        dropLocked(file);
        file.size = *delivery.size;
      }
    } else if (current && data) {
      added = adopt(*fetch, delivery);
      adopted = added.has_value();
      if (!adopted) std::tie(added, error) = take(*fetch, delivery, data->get());
    }
    std::error_code ignored;
    if (!adopted) std::filesystem::remove(*delivery.staged, ignored);
  }
  std::vector<std::uint64_t> ready;
  {
    std::lock_guard lock(mutex_);
    if (adopted) {
      // Recorded as present when the staging file became the data.
    } else if (added && fetch->generation == file.generation && file.dataVersion == dataVersion) {
      file.present.insert(*added);
    } else {
      added.reset();  // copied into a data file that is no longer the item's
    }
    if (added) ++persisting_;
    file.fetches.erase(fetch->id);
    for (std::uint64_t id : fetch->waiters) {
      auto waiter = waiters_.find(id);
      if (waiter == waiters_.end()) continue;
      if (error) waiter->second->error = error;
      if (--waiter->second->pending == 0) ready.push_back(id);
    }
  }
  if (added) {
    bytesAdded_(file.inode);
    // Syncing the bytes and writing their record is not the reader's wait: the bytes are
    // served from the page cache meanwhile, and the record follows once they are on the disk.
    GlobalQueue::async([this, file = fetch->file] {
      persist(file);
      std::lock_guard lock(mutex_);
      if (--persisting_ == 0) idle_.notify_all();
    });
  }
  for (std::uint64_t id : ready) settle(id);
  fetchEnded();
}

void ContentCache::waitForRecords() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return persisting_ == 0; });
}

void ContentCache::fetchEnded() {
  std::lock_guard lock(mutex_);
  if (--fetchesRunning_ == 0) idle_.notify_all();
}

void ContentCache::settle(std::uint64_t id) {
  std::optional<ReadResult> result;
  Reply reply;
  std::vector<std::shared_ptr<Fetch>> fetches;
  {
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(id);
    if (found == waiters_.end()) return;
    Waiter& waiter = *found->second;
    File& file = *waiter.file;
    if (file.present.covers(waiter.range)) {
      result = serve(file, waiter.range);
    } else if (waiter.error) {
      result = failedRead(waiter.error);
    } else if (++waiter.rounds > kMaxRounds) {
      result = failedRead(EIO);
    } else {
      try {
        ensureData(file);
        fetches = planFetches(waiter.file, nullptr, waiter.range, id, &waiter);
        if (waiter.pending == 0) result = failedRead(EIO);
      } catch (const std::system_error& error) {
        result = failedRead(error.code().value() ? error.code().value() : EIO);
      }
    }
    if (result) {
      reply = std::move(waiter.reply);
      waiters_.erase(found);
    }
  }
  start(fetches);
  if (result) reply(*result);
}

ReadResult ContentCache::serve(const File& file, ByteRange range) const {
  if (!file.data) return failedRead(EIO);
  return ReadResult{0, file.data, range.start, static_cast<std::size_t>(range.length())};
}

void ContentCache::interrupt(std::uint64_t id) {
  Reply reply;
  std::vector<std::shared_ptr<FetchHandle>> cancels;
  {
    std::lock_guard lock(mutex_);
    if (notStarted_.contains(id)) {
      interruptedEarly_.insert(id);
      return;
    }
    auto found = waiters_.find(id);
    if (found == waiters_.end()) return;  // answered already
    for (auto& [fetchId, fetch] : found->second->file->fetches) {
      if (fetch->waiters.erase(id) && fetch->waiters.empty() && !fetch->cancelled) {
        fetch->cancelled = true;
        if (fetch->handle) cancels.push_back(fetch->handle);
      }
    }
    reply = std::move(found->second->reply);
    waiters_.erase(found);
  }
  for (auto& handle : cancels) handle->cancel();
  reply(failedRead(EINTR));
}

std::int64_t ContentCache::presentBytes(const NSFileProviderItemIdentifier& item) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(item.rawValue()); found != files_.end()) {
      return found->second->present.total();
    }
    if (!reconciled_) return 0;
  }
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  std::shared_ptr<File> file = fileFor(item, false);
  return file ? file->present.total() : 0;
}

std::string ContentCache::state(const NSFileProviderItemIdentifier& item, std::int64_t size) {
  std::int64_t present = presentBytes(item);
  if (present >= size) return "materialized";
  if (present == 0) return "dataless";
  return "partial " + std::to_string(present) + " of " + std::to_string(size);
}

std::optional<NSFileProviderSyncAnchor> ContentCache::storedAnchor() const {
  return store_.anchor();
}

void ContentCache::drop(const std::vector<NSFileProviderItemIdentifier>& items) {
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  for (const auto& item : items) {
    if (auto found = files_.find(item.rawValue()); found != files_.end()) {
      dropLocked(*found->second);
    } else {
      store_.drop(item.rawValue());
    }
  }
}

void ContentCache::dropAll() {
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  for (auto& [identifier, file] : files_) {
    ++file->generation;
    file->present.clear();
    file->data.reset();
  }
  store_.dropAll();
  recordedAnchor_.reset();
}

void ContentCache::currentAt(const NSFileProviderSyncAnchor& anchor) {
  {
    std::lock_guard disk(diskMutex_);
    if (recordedAnchor_ != anchor) {
      store_.setAnchor(anchor);
      recordedAnchor_ = anchor;
    }
  }
  std::lock_guard lock(mutex_);
  reconciled_ = true;
}

bool ContentCache::stop(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<FetchHandle>> cancels;
  std::unique_lock lock(mutex_);
  for (auto& [identifier, file] : files_) {
    for (auto& [id, fetch] : file->fetches) {
      if (!fetch->cancelled && fetch->handle) cancels.push_back(fetch->handle);
      fetch->cancelled = true;
    }
  }
  lock.unlock();
  for (auto& handle : cancels) handle->cancel();
  lock.lock();
  return idle_.wait_for(lock, limit, [&] { return fetchesRunning_ == 0 && persisting_ == 0; });
}

}  // namespace NorvaneFiles::mount
