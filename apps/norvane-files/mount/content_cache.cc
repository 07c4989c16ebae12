#include "mount/content_cache.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mount/mount_log.h"
#include "platform/file_copy.h"

namespace NorvaneFiles::mount {
namespace {

// A read whose fetches all ended without bringing its bytes (they were dropped meanwhile) plans
// again, this many times at most.
constexpr int kMaxRounds = 4;
// Workers for record writes and for deliveries taken after a poll.
constexpr int kCacheWorkers = 8;

bool overlap(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

ReadResult failedRead(int error) { return ReadResult{error, nullptr, 0, 0}; }

int errnoOf(const std::system_error& error) {
  return error.code().value() ? error.code().value() : EIO;
}

}  // namespace

struct ContentCache::File {
  explicit File(NSFileProviderItemIdentifier identifier) : item(std::move(identifier)) {}

  // Guarded by the state mutex:
  NSFileProviderItemIdentifier item;
  Inode inode = 0;
  std::int64_t size = 0;
  std::uint64_t generation = 0;  // goes up whenever the bytes are dropped
  ByteRanges present;
  std::shared_ptr<UniqueFd> data;  // open while something needs it
  std::uint64_t dataVersion = 0;   // goes up whenever `data` becomes another file
  // A staging file taken whole as `data`, not renamed to the data file's name yet.
  std::optional<std::filesystem::path> pendingRename;
  std::map<std::uint64_t, std::shared_ptr<Fetch>> fetches;  // planned and not yet ended
  int handles = 0;
  int waiting = 0;         // reads waiting for its bytes
  int persisting = 0;      // record writes queued or under way
  bool forgotten = false;  // the kernel let its node go: what is known of it goes once idle
  bool gone = false;       // deleted at the daemon: nothing more is fetched
  std::optional<std::uint64_t> keptGeneration;  // the generation the kernel was last told to keep

  // Deliveries are copied into the data file and recorded as present one at a time, so that one
  // that fails gives back the room it took without touching what another has written. The
  // thread taking one in takes those queued meanwhile too. Guarded by the state mutex.
  bool takingIn = false;
  std::deque<std::pair<std::shared_ptr<Fetch>, Delivery>> toTakeIn;
};

struct ContentCache::Fetch {
  // Set when planned, under the state mutex:
  std::uint64_t id = 0;
  std::shared_ptr<File> file;
  ByteRange range;
  std::uint64_t generation = 0;
  bool whole = false;
  // A read-ahead window asked from the item's first byte: the staging file then holds every
  // byte up to its end and can become the data file as it is, with no copy.
  bool fromStart = false;
  // Guarded by the state mutex:
  bool forReaders = false;  // some read waited for it: cancelled when none still does
  bool cancelled = false;
  bool launched = false;   // given to the source (else waiting for a slot)
  bool delivered = false;  // its slot given back
  std::set<std::uint64_t> waiters;
  std::shared_ptr<FetchHandle> handle;
  // Only the thread finishing the fetch touches it:
  bool checked = false;  // the changes up to its arrival were applied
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
                           BytesAdded bytesAdded, FileSync& sync)
    : store_(store),
      source_(source),
      options_(options),
      planner_(options.block, std::max(options.block, options.maxWindow)),
      bytesAdded_(std::move(bytesAdded)),
      sync_(sync),
      workers_(kCacheWorkers) {}

ContentCache::~ContentCache() { stop(std::chrono::seconds(5)); }

void ContentCache::checkChangesWith(FreshChanges* fresh) { fresh_ = fresh; }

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

void ContentCache::settleIdle(const std::shared_ptr<File>& file) {
  if (file->handles > 0 || !file->fetches.empty() || file->waiting > 0 || file->persisting > 0) {
    return;
  }
  // A staging file taken whole but not renamed yet holds bytes the data file's name does not.
  if (!file->pendingRename) file->data.reset();
  if (file->forgotten && !file->pendingRename) {
    auto found = files_.find(file->item.rawValue());
    if (found != files_.end() && found->second == file) files_.erase(found);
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
  file->forgotten = false;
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
  std::vector<std::shared_ptr<Fetch>> cancels;
  {
    std::lock_guard lock(mutex_);
    File& file = *open->file_;
    if (--file.handles == 0) {
      // Read-ahead that no reader waits for is of no use once the file is closed.
      for (auto& [id, fetch] : file.fetches) {
        if (fetch->waiters.empty() && !fetch->cancelled) {
          fetch->cancelled = true;
          cancels.push_back(fetch);
        }
      }
    }
    settleIdle(open->file_);
  }
  cancel(std::move(cancels));
}

void ContentCache::forget(const NSFileProviderItemIdentifier& item) {
  std::lock_guard lock(mutex_);
  auto found = files_.find(item.rawValue());
  if (found == files_.end()) return;
  std::shared_ptr<File> file = found->second;
  file->forgotten = true;
  settleIdle(file);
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
        // A deleted file's missing bytes are asked of no one: they fail at once.
        if (!stopped_ && !file.gone) {
          fetches = planFetches(open.file_, &open.stream_, range, id, waiter.get());
        }
        if (file.present.covers(range)) {
          now = serve(file, range);
        } else if (waiter->pending == 0) {
          now = failedRead(EIO);
        } else {
          waiter->reply = std::move(reply);
          waiters_.emplace(id, std::move(waiter));
          ++file.waiting;
        }
      } catch (const std::system_error& error) {
        mountLog().error("cannot keep the bytes of {}: {}", file.item.rawValue(), error.what());
        now = failedRead(errnoOf(error));
      }
    }
  }
  start(std::move(fetches));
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

void ContentCache::start(std::vector<std::shared_ptr<Fetch>> fetches) {
  std::vector<std::shared_ptr<Fetch>> now;
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto& fetch : fetches) {
      if (fetchesLaunched_ < options_.maxFetches) {
        ++fetchesLaunched_;
        fetch->launched = true;
        now.push_back(std::move(fetch));
      } else {
        waiting.push_back(fetch->file->item.rawValue());
        waitingForSlot_.push_back(std::move(fetch));
      }
    }
  }
  for (const std::string& item : waiting) {
    mountLog().info("a fetch of {} waits: {} fetches are under way", item, options_.maxFetches);
  }
  for (const auto& fetch : now) launch(fetch);
}

void ContentCache::launch(const std::shared_ptr<Fetch>& fetch) {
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

void ContentCache::cancel(std::vector<std::shared_ptr<Fetch>> fetches) {
  std::vector<std::shared_ptr<FetchHandle>> handles;
  std::vector<std::shared_ptr<Fetch>> unstarted;
  {
    std::lock_guard lock(mutex_);
    for (auto& fetch : fetches) {
      if (fetch->launched) {
        if (fetch->handle) handles.push_back(fetch->handle);  // else launch() cancels it
        continue;
      }
      auto waiting = std::find(waitingForSlot_.begin(), waitingForSlot_.end(), fetch);
      if (waiting == waitingForSlot_.end()) continue;  // the slot's giver ends it
      waitingForSlot_.erase(waiting);
      unstarted.push_back(std::move(fetch));
    }
  }
  for (auto& handle : handles) handle->cancel();
  for (auto& fetch : unstarted) finish(fetch, Delivery{std::nullopt, {}, std::nullopt, EINTR});
}

bool ContentCache::joinsOlderBytes(const Fetch& fetch, const Delivery& delivery) const {
  const File& file = *fetch.file;
  if (file.present.empty() || !file.data) return false;
  if (delivery.size && *delivery.size != file.size) return false;  // the bytes are dropped
  // Even a window from the first byte that replaces every byte present is asked about: the
  // kernel may hold pages of those bytes, which only a reported change takes away.
  return true;
}

std::pair<std::optional<ByteRange>, int> ContentCache::intake(const Fetch& fetch,
                                                              const Delivery& delivery,
                                                              bool& adopted) {
  File& file = *fetch.file;
  std::shared_ptr<UniqueFd> data;
  std::uint64_t dataVersion;
  bool resized;
  {
    std::lock_guard lock(mutex_);
    if (fetch.generation != file.generation || !file.data) return {std::nullopt, 0};
    data = file.data;
    dataVersion = file.dataVersion;
    resized = delivery.size && *delivery.size != file.size;
  }
  if (resized) {
    // The item is not the one the bytes were kept for: its contents changed.
    std::lock_guard disk(diskMutex_);
    std::lock_guard lock(mutex_);
    if (fetch.generation == file.generation) {
      dropLocked(file);
      file.size = *delivery.size;
    }
    return {std::nullopt, 0};
  }
  if (auto added = adopt(fetch, delivery)) {
    adopted = true;
    return {added, 0};
  }
  auto [added, error] = take(fetch, delivery, data->get());
  std::lock_guard lock(mutex_);
  if (added && fetch.generation == file.generation && file.dataVersion == dataVersion) {
    file.present.insert(*added);
  } else {
    added.reset();  // copied into a data file that is no longer the item's
  }
  return {added, error};
}

std::pair<std::optional<ByteRange>, int> ContentCache::take(const Fetch& fetch,
                                                            const Delivery& delivery, int data) {
  ByteRange range{std::max(delivery.range.start, fetch.range.start),
                  std::min(delivery.range.end, fetch.range.end)};
  if (range.empty()) return {std::nullopt, 0};
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged) {
    int error = errno;
    mountLog().error("cannot open the fetched file {}: {}", delivery.staged->string(),
                     std::strerror(error));
    return {std::nullopt, error == EMFILE || error == ENFILE ? error : EIO};
  }
  std::vector<ByteRange> missing;
  {
    std::lock_guard lock(mutex_);
    missing = fetch.file->present.missing(range);
  }
  try {
    for (const ByteRange& gap : missing) {
      std::int64_t copied = options_.copyBytes(staged.get(), data, gap.start, gap.length());
      if (copied < gap.length()) {
        range.end = gap.start + copied;  // the staging file ended early
        break;
      }
    }
  } catch (const FileCopyError& error) {
    mountLog().error("cannot keep the bytes of {}: {}", fetch.file->item.rawValue(), error.what());
    // What the copy wrote before it failed is not recorded: give its room back (a full disk is
    // the usual failure), leaving the bytes that were present before. No other delivery of the
    // item writes meanwhile: they are taken in one at a time.
    for (const ByteRange& gap : missing) {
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
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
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
  if (data && sync_.syncData(data->get()) != 0) {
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
  // Its connection to the daemon is gone: a fetch waiting for a slot may start.
  std::vector<std::shared_ptr<Fetch>> launchNow;
  std::vector<std::shared_ptr<Fetch>> endNow;
  {
    std::lock_guard lock(mutex_);
    if (!fetch->delivered) {
      fetch->delivered = true;
      if (fetch->launched) --fetchesLaunched_;
      while (fetchesLaunched_ < options_.maxFetches && !waitingForSlot_.empty()) {
        std::shared_ptr<Fetch> next = std::move(waitingForSlot_.front());
        waitingForSlot_.pop_front();
        if (next->cancelled) {
          endNow.push_back(std::move(next));
        } else {
          ++fetchesLaunched_;
          next->launched = true;
          launchNow.push_back(std::move(next));
        }
      }
    }
  }
  for (const auto& next : launchNow) launch(next);
  for (const auto& next : endNow) finish(next, Delivery{std::nullopt, {}, std::nullopt, EINTR});

  if (!delivery.staged) return conclude(fetch, std::nullopt, delivery.error);
  {
    std::lock_guard lock(mutex_);
    if (file.takingIn) {
      file.toTakeIn.emplace_back(fetch, std::move(delivery));
      return;
    }
    file.takingIn = true;
  }
  std::shared_ptr<Fetch> next = fetch;
  for (;;) {
    takeIn(next, std::move(delivery));
    std::lock_guard lock(mutex_);
    if (file.toTakeIn.empty()) {
      file.takingIn = false;
      return;
    }
    std::tie(next, delivery) = std::move(file.toTakeIn.front());
    file.toTakeIn.pop_front();
  }
}

void ContentCache::takeIn(const std::shared_ptr<Fetch>& fetch, Delivery delivery) {
  File& file = *fetch->file;
  FreshChanges* fresh = fetch->checked ? nullptr : fresh_.load();
  bool mustCheck = false;
  if (fresh) {
    std::lock_guard lock(mutex_);
    mustCheck = fetch->generation == file.generation && joinsOlderBytes(*fetch, delivery);
  }
  if (mustCheck) {
    // The bytes present may be of another version than these: take these once the changes up
    // to now are applied, which drops the item's bytes (these with them) if it changed.
    fetch->checked = true;
    fresh->afterFreshChanges([this, fetch, delivery = std::move(delivery)](bool applied) {
      workers_.async([this, fetch, delivery, applied]() mutable {
        if (!applied) {
          std::error_code ignored;
          std::filesystem::remove(*delivery.staged, ignored);
          delivery = Delivery{std::nullopt, {}, delivery.size, EIO};
        }
        finish(fetch, std::move(delivery));
      });
    });
    return;
  }
  bool adopted = false;
  auto [added, error] = intake(*fetch, delivery, adopted);
  std::error_code ignored;
  if (!adopted) std::filesystem::remove(*delivery.staged, ignored);
  conclude(fetch, added, error);
}

void ContentCache::conclude(const std::shared_ptr<Fetch>& fetch, std::optional<ByteRange> added,
                            int error) {
  File& file = *fetch->file;
  std::vector<std::uint64_t> ready;
  {
    std::lock_guard lock(mutex_);
    if (added) {
      ++persisting_;
      ++file.persisting;
    }
    // Gone before any reader is answered: a read that comes right after (the kernel asks again
    // at once after a failure) must plan a fetch of its own, not wait for this one.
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
    workers_.async([this, file = fetch->file] {
      persist(file);
      std::lock_guard lock(mutex_);
      --file->persisting;
      settleIdle(file);
      if (--persisting_ == 0) idle_.notify_all();
    });
  }
  for (std::uint64_t id : ready) settle(id);
  fetchEnded(fetch);
}

void ContentCache::waitForRecords() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return persisting_ == 0; });
}

void ContentCache::fetchEnded(const std::shared_ptr<Fetch>& fetch) {
  std::lock_guard lock(mutex_);
  settleIdle(fetch->file);
  if (--fetchesRunning_ == 0) idle_.notify_all();
}

ContentCache::Reply ContentCache::takeWaiter(
    std::map<std::uint64_t, std::unique_ptr<Waiter>>::iterator found) {
  Reply reply = std::move(found->second->reply);
  std::shared_ptr<File> file = std::move(found->second->file);
  waiters_.erase(found);
  --file->waiting;
  settleIdle(file);
  return reply;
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
    } else if (++waiter.rounds > kMaxRounds || stopped_ || file.gone) {
      result = failedRead(EIO);
    } else {
      try {
        ensureData(file);
        fetches = planFetches(waiter.file, nullptr, waiter.range, id, &waiter);
        if (waiter.pending == 0) result = failedRead(EIO);
      } catch (const std::system_error& error) {
        result = failedRead(errnoOf(error));
      }
    }
    if (result) reply = takeWaiter(found);
  }
  start(std::move(fetches));
  if (result) reply(*result);
}

ReadResult ContentCache::serve(const File& file, ByteRange range) const {
  if (!file.data) return failedRead(EIO);
  return ReadResult{0, file.data, range.start, static_cast<std::size_t>(range.length())};
}

void ContentCache::interrupt(std::uint64_t id) {
  Reply reply;
  std::vector<std::shared_ptr<Fetch>> cancels;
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
        cancels.push_back(fetch);
      }
    }
    reply = takeWaiter(found);
  }
  cancel(std::move(cancels));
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

void ContentCache::drop(const std::vector<ItemPointer>& updated,
                        const std::vector<NSFileProviderItemIdentifier>& deleted) {
  std::lock_guard disk(diskMutex_);
  std::lock_guard lock(mutex_);
  auto dropOne = [&](const NSFileProviderItemIdentifier& item) -> File* {
    auto found = files_.find(item.rawValue());
    if (found == files_.end()) {
      store_.drop(item.rawValue());
      return nullptr;
    }
    dropLocked(*found->second);
    return found->second.get();
  };
  for (const ItemPointer& item : updated) {
    File* file = dropOne(item->itemIdentifier());
    if (!file) continue;
    // Open handles read the file as it is now: a file that grew is read to its new end.
    if (item->respondsTo(ItemMember::documentSize) && item->documentSize()) {
      file->size = std::max<std::int64_t>(0, *item->documentSize());
    }
    file->gone = false;
  }
  for (const NSFileProviderItemIdentifier& item : deleted) {
    if (File* file = dropOne(item)) file->gone = true;
  }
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
  for (auto& [identifier, file] : files_) dropLocked(*file);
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
  std::vector<Reply> replies;
  std::vector<std::shared_ptr<Fetch>> cancels;
  std::unique_lock lock(mutex_);
  stopped_ = true;
  while (!waiters_.empty()) replies.push_back(takeWaiter(waiters_.begin()));
  for (auto& [identifier, file] : files_) {
    for (auto& [id, fetch] : file->fetches) {
      if (!fetch->cancelled) cancels.push_back(fetch);
      fetch->cancelled = true;
    }
  }
  lock.unlock();
  for (Reply& reply : replies) reply(failedRead(EINTR));
  cancel(std::move(cancels));
  lock.lock();
  return idle_.wait_for(lock, limit, [&] { return fetchesRunning_ == 0 && persisting_ == 0; });
}

int ContentCache::openDataFiles() const {
  std::lock_guard lock(mutex_);
  int open = 0;
  for (const auto& [identifier, file] : files_) open += file->data ? 1 : 0;
  return open;
}

std::size_t ContentCache::knownItems() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

}  // namespace NorvaneFiles::mount
