#include "mount/content_cache.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// A read whose fetches all ended without bringing its bytes (they were dropped meanwhile) plans
// again, this many times at most.
constexpr int kMaxRounds = 4;
// Workers for record writes and for deliveries taken after a poll.
constexpr int kCacheWorkers = 8;

double nowInSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int errnoOf(const std::system_error& error) {
  return error.code().value() ? error.code().value() : EIO;
}

}  // namespace

ContentCache::ContentCache(ContentStore& store, ContentSource& source, Options options,
                           BytesAdded bytesAdded, FileSync& sync)
    : store_(store),
      bytesAdded_(std::move(bytesAdded)),
      workers_(kCacheWorkers),
      items_(store),
      waiters_(items_),
      fetches_(
          source, locks_, options.block, options.maxWindow, options.maxFetches,
          [this](const FetchPtr& fetch, Delivery delivery) { finish(fetch, std::move(delivery)); }),
      intake_(items_, locks_, workers_, options.copyBytes,
              [this](const FetchPtr& fetch, std::optional<ByteRange> added, int error) {
                conclude(fetch, added, error);
              }),
      records_(store, sync, locks_, items_, workers_) {}

ContentCache::~ContentCache() { stop(std::chrono::seconds(5)); }

void ContentCache::checkChangesWith(FreshChanges* fresh) { intake_.checkChangesWith(fresh); }

void ContentCache::keepSpaceWith(SpaceKeeper* keeper) {
  keeper_ = keeper;
  intake_.keepSpaceWith(keeper);
}

void ContentCache::recheckSpace() {
  if (SpaceKeeper* keeper = keeper_.load()) keeper->usageChanged();
}

// Opens and releases.

std::unique_ptr<ContentCache::OpenFile> ContentCache::open(const NSFileProviderItemIdentifier& item,
                                                           Inode inode, std::int64_t size,
                                                           bool& keepCache) {
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  std::shared_ptr<CachedItem> file = items_.open(item, inode, size, keepCache);
  store_.ledger().opened(cacheFileName(item.rawValue()), nowInSeconds());
  auto open = std::make_unique<OpenFile>();
  open->file_ = std::move(file);
  return open;
}

void ContentCache::release(std::unique_ptr<OpenFile> open) {
  std::vector<FetchPtr> cancels;
  bool closed;
  {
    std::lock_guard lock(locks_.state);
    // Read-ahead that no reader waits for is of no use once the file is closed.
    closed = --open->file_->handles == 0;
    if (closed) cancels = fetches_.unwantedReadAhead(*open->file_);
    items_.settleIdle(open->file_);
  }
  fetches_.cancel(std::move(cancels));
  // A closed file may be evicted now: one read while the cache was over its bound goes first.
  if (SpaceKeeper* keeper = keeper_.load(); closed && keeper) keeper->usageChanged();
}

void ContentCache::forget(const NSFileProviderItemIdentifier& item) {
  std::lock_guard lock(locks_.state);
  items_.forget(item);
}

// Reads.

std::uint64_t ContentCache::newReadId() {
  std::lock_guard lock(locks_.state);
  return waiters_.newId();
}

void ContentCache::read(OpenFile& open, std::uint64_t id, std::int64_t offset, std::size_t size,
                        Reply reply) {
  std::optional<ReadResult> now;
  std::vector<FetchPtr> fetches;
  {
    std::lock_guard lock(locks_.state);
    CachedItem& item = *open.file_;
    if (!waiters_.start(id)) {
      now = failedRead(EINTR);
    } else if (offset >= item.size || size == 0) {
      now = ReadResult{};
    } else {
      ByteRange range{offset, std::min<std::int64_t>(item.size, offset + std::int64_t(size))};
      try {
        items_.ensureData(item);
        auto waiter = std::make_unique<ReadWaiter>(ReadWaiter{open.file_, range, {}, 0, 0, 0});
        // A deleted file's missing bytes are asked of no one: they fail at once.
        if (!stopped_ && !item.gone) {
          fetches = fetches_.plan(open.file_, &open.stream_, range, id, waiter->pending);
        }
        if (item.present.covers(range)) {
          now = item.serve(range);
        } else if (waiter->pending == 0) {
          now = failedRead(EIO);
        } else {
          waiter->reply = std::move(reply);
          waiters_.add(id, std::move(waiter));
        }
      } catch (const std::system_error& error) {
        mountLog().error("cannot keep the bytes of {}: {}", item.identifier.rawValue(),
                         error.what());
        now = failedRead(errnoOf(error));
      }
    }
  }
  fetches_.start(std::move(fetches));
  if (now) reply(*now);
}

void ContentCache::settle(std::uint64_t id) {
  std::optional<ReadResult> result;
  Reply reply;
  std::vector<FetchPtr> fetches;
  {
    std::lock_guard lock(locks_.state);
    ReadWaiter* waiter = waiters_.find(id);
    if (!waiter) return;
    CachedItem& item = *waiter->item;
    if (item.present.covers(waiter->range)) {
      result = item.serve(waiter->range);
    } else if (waiter->error) {
      result = failedRead(waiter->error);
    } else if (++waiter->rounds > kMaxRounds || stopped_ || item.gone) {
      result = failedRead(EIO);
    } else {
      try {
        items_.ensureData(item);
        fetches = fetches_.plan(waiter->item, nullptr, waiter->range, id, waiter->pending);
        if (waiter->pending == 0) result = failedRead(EIO);
      } catch (const std::system_error& error) {
        result = failedRead(errnoOf(error));
      }
    }
    if (result) reply = waiters_.take(id);
  }
  fetches_.start(std::move(fetches));
  if (result) reply(*result);
}

void ContentCache::interrupt(std::uint64_t id) {
  Reply reply;
  std::vector<FetchPtr> cancels;
  {
    std::lock_guard lock(locks_.state);
    if (waiters_.interruptBeforeStart(id)) return;
    ReadWaiter* waiter = waiters_.find(id);
    if (!waiter) return;  // answered already
    cancels = fetches_.leftByReader(*waiter->item, id);
    reply = waiters_.take(id);
  }
  fetches_.cancel(std::move(cancels));
  reply(failedRead(EINTR));
}

// Fetches' ends.

void ContentCache::finish(const FetchPtr& fetch, Delivery delivery) {
  fetches_.answered(*fetch);
  intake_.receive(fetch, std::move(delivery));
}

void ContentCache::conclude(const FetchPtr& fetch, std::optional<ByteRange> added, int error) {
  CachedItem& item = *fetch->item;
  SpaceKeeper* keeper = keeper_.load();
  // A full disk: once room is made, the readers plan again (a new fetch), rather than fail.
  if (error == ENOSPC && keeper && keeper->makeRoom(fetch->range.length())) error = 0;
  std::vector<std::uint64_t> ready;
  {
    std::lock_guard lock(locks_.state);
    if (added) {
      records_.queue(item);
      // Under the lock that drops take too, so that a dropped item is never counted again.
      if (item.data) {
        store_.ledger().update(
            cacheFileName(item.identifier.rawValue()), item.identifier.rawValue(),
            ContentStore::allocatedBytes(item.data->get()), item.size, item.present.total());
      }
    }
    // Gone before any reader is answered: a read that comes right after (the kernel asks again
    // at once after a failure) must plan a fetch of its own, not wait for this one.
    fetches_.remove(*fetch);
    ready = waiters_.fetchEnded(*fetch, error);
  }
  if (added) {
    bytesAdded_(item.inode);
    if (keeper) keeper->usageChanged();
    // Syncing the bytes and writing their record is not the reader's wait: the bytes are
    // served from the page cache meanwhile, and the record follows once they are on the disk.
    records_.write(fetch->item);
  }
  for (std::uint64_t id : ready) settle(id);
  std::lock_guard lock(locks_.state);
  items_.settleIdle(fetch->item);
  fetches_.ended();
}

// Eviction.

ContentCache::EvictOutcome ContentCache::evict(const NSFileProviderItemIdentifier& item) {
  Inode inode = 0;
  {
    std::lock_guard disk(locks_.disk);
    std::lock_guard lock(locks_.state);
    const bool stored = store_.ledger().entry(cacheFileName(item.rawValue())).has_value();
    if (auto known = items_.known(item)) {
      if (!known->idle() || known->takingIn) return EvictOutcome::inUse;
      if (known->present.empty() && !stored) return EvictOutcome::notCached;
      inode = known->inode;
      items_.drop(*known);
      items_.settleIdle(known);
    } else if (stored) {
      store_.drop(item.rawValue());
    } else {
      return EvictOutcome::notCached;
    }
  }
  if (evicted_) evicted_(item, inode);
  return EvictOutcome::evicted;
}

bool ContentCache::measureStored(const std::function<bool()>& stopping) {
  for (const std::string& stem : store_.stems()) {
    if (stopping()) return false;
    std::lock_guard disk(locks_.disk);
    // The state lock keeps a new item's files from being made meanwhile under this stem.
    std::lock_guard lock(locks_.state);
    std::optional<CacheLedger::Entry> kept = store_.ledger().entry(stem);
    if (kept && kept->present > 0) continue;  // counted as its bytes came in this run
    if (std::optional<CacheLedger::Entry> found = store_.measure(stem)) {
      store_.ledger().found(stem, *found);
    } else if (!kept) {
      // Neither made by this run nor usable: a killed run's bytes without their record.
      store_.dropStem(stem);
    }
  }
  return true;
}

// What is present.

std::int64_t ContentCache::presentBytes(const NSFileProviderItemIdentifier& item) {
  {
    std::lock_guard lock(locks_.state);
    if (auto known = items_.known(item)) return known->present.total();
    if (!items_.reconciled()) return 0;
  }
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  std::shared_ptr<CachedItem> found = items_.find(item, false);
  return found ? found->present.total() : 0;
}

std::string ContentCache::state(const NSFileProviderItemIdentifier& item, std::int64_t size) {
  std::int64_t present = presentBytes(item);
  if (present >= size) return "materialized";
  if (present == 0) return "dataless";
  return "partial " + std::to_string(present) + " of " + std::to_string(size);
}

// Currency: the anchor the kept bytes are current at, and the drops of what changed.

std::optional<NSFileProviderSyncAnchor> ContentCache::storedAnchor() const {
  return store_.anchor();
}

void ContentCache::currentAt(const NSFileProviderSyncAnchor& anchor) {
  {
    std::lock_guard disk(locks_.disk);
    if (recordedAnchor_ != anchor) {
      store_.setAnchor(anchor);
      recordedAnchor_ = anchor;
    }
  }
  std::lock_guard lock(locks_.state);
  items_.reconcile();
}

void ContentCache::drop(const std::vector<ItemPointer>& updated,
                        const std::vector<NSFileProviderItemIdentifier>& deleted) {
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  items_.drop(updated, deleted);
}

void ContentCache::drop(const std::vector<NSFileProviderItemIdentifier>& items) {
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  items_.drop(items);
}

void ContentCache::dropAll() {
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  items_.dropAll();
  recordedAnchor_.reset();
}

// Waiting and stopping.

void ContentCache::waitForRecords() {
  std::unique_lock lock(locks_.state);
  locks_.idle.wait(lock, [&] { return records_.pending() == 0; });
}

bool ContentCache::stop(std::chrono::milliseconds limit) {
  std::vector<Reply> replies;
  std::vector<FetchPtr> cancels;
  std::unique_lock lock(locks_.state);
  stopped_ = true;
  replies = waiters_.takeAll();
  items_.forEach([&](CachedItem& item) {
    for (FetchPtr& fetch : fetches_.cancelEvery(item)) cancels.push_back(std::move(fetch));
  });
  lock.unlock();
  for (Reply& reply : replies) reply(failedRead(EINTR));
  fetches_.cancel(std::move(cancels));
  lock.lock();
  return locks_.idle.wait_for(lock, limit,
                              [&] { return fetches_.running() == 0 && records_.pending() == 0; });
}

std::vector<ContentCache::Download> ContentCache::downloads() const {
  std::vector<Download> downloads;
  std::lock_guard lock(locks_.state);
  items_.forEach([&](const CachedItem& item) {
    if (item.fetches.empty()) return;
    downloads.push_back(Download{item.identifier, item.inode, item.present.total(), item.size});
  });
  return downloads;
}

int ContentCache::openDataFiles() const {
  std::lock_guard lock(locks_.state);
  return items_.openDataFiles();
}

std::size_t ContentCache::knownItems() const {
  std::lock_guard lock(locks_.state);
  return items_.size();
}

}  // namespace NorvaneFiles::mount
