// Keeps the content cache within its bound: its data files take at most `max` bytes of disk, and
// the cache's file system keeps `minFree` bytes free. When either is passed, whole items go, the
// least recently opened first, until the cache is down to 90% of `max` (and, when the file
// system was short, 1% of it above `minFree`). An item that is pinned, open, being fetched or
// being written is never taken: a file larger than the bound is read whole and goes once closed.
//
// A write that meets a full disk asks for room (makeRoom): items go, the same way, until what it
// needs fits twice (a fetch's bytes are staged, then copied); the write is then tried once more.
//
// Runs on a thread of its own, which first counts what earlier runs left in the cache (their
// records and data files), then checks the bound whenever the cache says it may have grown.
// The cache tells its own listener of each eviction (ContentCache::onEvicted).
//
// Thread-safe. Lock order: its eviction mutex, then the cache's locks; `pinned` is called holding
// the eviction mutex only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "mount/content_cache.h"
#include "mount/content_store.h"
#include "mount/space_keeper.h"
#include "platform/item_identifier.h"

namespace NorvaneFiles::mount {

class CacheBound final : public SpaceKeeper {
 public:
  struct Limits {
    std::int64_t max = std::int64_t{10} << 30;
    std::int64_t minFree = 0;
  };
  using Pinned = std::function<bool(const NSFileProviderItemIdentifier&)>;

  // The defaults: at most 10 GiB, and 5% of the file system of `store` left free.
  static Limits defaultLimits(const ContentStore& store);

  // `cache` and `store` must outlive the bound.
  CacheBound(ContentCache& cache, ContentStore& store, Limits limits, Pinned pinned);
  ~CacheBound() override;
  CacheBound(const CacheBound&) = delete;
  CacheBound& operator=(const CacheBound&) = delete;

  // Starts the thread: it counts what is kept, then checks the bound.
  void start();
  // Ends the thread (an eviction under way finishes first).
  void stop();

  void usageChanged() override;
  bool makeRoom(std::int64_t bytes) override;

  const Limits& limits() const { return limits_; }
  // Whether what earlier runs left has been counted.
  bool measured() const;
  // Waits until what was kept is counted and every check asked for so far has run; false when
  // stopped first.
  bool waitSettled();

 private:
  void run();
  // Evicts, oldest opened first, until `enough(used, free)`: the bytes freed.
  std::int64_t evictUntil(const std::function<bool(std::int64_t used, std::int64_t free)>& enough);
  void check();

  ContentCache& cache_;
  ContentStore& store_;
  const Limits limits_;
  const Pinned pinned_;
  std::mutex evicting_;  // one eviction at a time
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::uint64_t asked_ = 0;    // checks asked for; guarded by mutex_
  std::uint64_t checked_ = 0;  // checks that have run (or been covered); guarded by mutex_
  bool measured_ = false;      // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
