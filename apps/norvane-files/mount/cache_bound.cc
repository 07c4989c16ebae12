/*
 * Evicts cached items when the cache's data takes too much disk or the file system runs short. One
 * thread counts the stored data, then checks the limits once and again after each usageChanged,
 * while makeRoom evicts directly on its caller's thread. Both paths go through evictUntil, which
 * lets one eviction run at a time. The asked and checked counters tell waiters which requests a
 * finished check has covered.
 */
#include "mount/cache_bound.h"

#include <limits>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {

CacheBound::Limits CacheBound::defaultLimits(const ContentStore& store) {
  Limits limits;
  if (auto space = store.space()) limits.minFree = space->total / 20;
  return limits;
}

CacheBound::CacheBound(ContentCache& cache, ContentStore& store, Limits limits, Pinned pinned)
    : cache_(cache), store_(store), limits_(limits), pinned_(std::move(pinned)) {}

CacheBound::~CacheBound() { stop(); }

void CacheBound::start() {
  thread_ = std::thread([this] { run(); });
}

void CacheBound::stop() {
  {
    // Set under the mutex, so a thread between testing its condition and going to sleep cannot
    // miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  settled_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CacheBound::usageChanged() {
  {
    std::lock_guard lock(mutex_);
    ++asked_;
  }
  wake_.notify_one();
}

bool CacheBound::measured() const {
  std::lock_guard lock(mutex_);
  return measured_;
}

bool CacheBound::waitSettled() {
  std::unique_lock lock(mutex_);
  // Taken once, so requests made later do not prolong this wait.
  const std::uint64_t asked = asked_;
  settled_.wait(lock, [&] { return stopping_ || (measured_ && checked_ >= asked); });
  return !stopping_;
}

void CacheBound::run() {
  bool counted = cache_.measureStored([this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  });
  if (!counted) return;
  const CacheLedger::Totals totals = store_.ledger().totals();
  mountLog().info("the cache holds {} bytes: {} items whole, {} in part", totals.allocated,
                  totals.materialized, totals.partial);
  std::unique_lock lock(mutex_);
  measured_ = true;
  for (;;) {
    // Read before the check, so a request arriving during it is not lost. If asked_ goes from 3 to
    // 5 meanwhile, checked_ becomes 3, the wait returns at once and one more check covers both.
    const std::uint64_t asked = asked_;
    lock.unlock();
    check();
    lock.lock();
    checked_ = asked;
    settled_.notify_all();
    wake_.wait(lock, [&] { return stopping_ || asked_ != checked_; });
    if (stopping_) return;
  }
}

void CacheBound::check() {
  std::int64_t used = store_.ledger().allocated();
  auto space = store_.space();
  // When the space cannot be read, free counts as unlimited and only max can trigger eviction.
  std::int64_t free = space ? space->free : std::numeric_limits<std::int64_t>::max();
  if (used <= limits_.max && free >= limits_.minFree) return;
  // Dividing first avoids overflow for a huge max; 10 GiB gives 9663676416 bytes. Stopping below
  // the limit keeps slight growth from evicting again at once.
  const std::int64_t usedTarget = limits_.max / 10 * 9;
  std::int64_t freeTarget = limits_.minFree;
  if (free < limits_.minFree && space) freeTarget += space->total / 100;
  std::int64_t freed = evictUntil([&](std::int64_t usedNow, std::int64_t freeNow) {
    return usedNow <= usedTarget && freeNow >= freeTarget;
  });
  if (freed > 0) {
    mountLog().info("evicted {} bytes: the cache held {} of {} bytes, with {} free", freed, used,
                    limits_.max, free);
  }
}

bool CacheBound::makeRoom(std::int64_t bytes) {
  // A fetch's bytes land twice on the cache's file system: in the staging file, then in the
  // data file; room for both, so that the one retry does not meet a full disk again.
  std::int64_t freed =
      evictUntil([&](std::int64_t, std::int64_t free) { return free >= 2 * bytes; });
  if (freed > 0) mountLog().info("the disk was full: evicted {} bytes", freed);
  // True if anything was evicted, even when less than twice the bytes became free; false when
  // there was already room or nothing could go.
  return freed > 0;
}

std::int64_t CacheBound::evictUntil(
    const std::function<bool(std::int64_t used, std::int64_t free)>& enough) {
  std::lock_guard evicting(evicting_);
  std::int64_t used = store_.ledger().allocated();
  auto space = store_.space();
  std::int64_t free = space ? space->free : std::numeric_limits<std::int64_t>::max();
  std::int64_t freed = 0;
  for (const CacheLedger::Candidate& candidate : store_.ledger().oldestFirst()) {
    if (enough(used, free)) break;
    {
      // Released before pinned_ and evict run, so a call to usageChanged from either cannot
      // deadlock.
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    NSFileProviderItemIdentifier item(candidate.identifier);
    if (pinned_ && pinned_(item)) continue;
    if (cache_.evict(item) != ContentCache::EvictOutcome::evicted) continue;
    used -= candidate.allocated;
    freed += candidate.allocated;
    // Measured again, not reckoned: the file system's own bookkeeping (records, metadata) and
    // blocks still held elsewhere make a reckoning optimistic.
    space = store_.space();
    free = space ? space->free : std::numeric_limits<std::int64_t>::max();
  }
  return freed;
}

}  // namespace NorvaneFiles::mount
