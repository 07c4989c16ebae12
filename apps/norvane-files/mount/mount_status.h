// The mount's status, as the extended attribute "user.norvane.status" of its root gives it: one
// JSON object with the cache's use against its bound, how many items are held whole, in part or
// pinned, whether the daemon answers, the anchor and the last poll, and every download under way
// with its progress and rate:
//   {"cache": {"used": BYTES, "max": BYTES, "minFree": BYTES, "free": BYTES},
//    "items": {"materialized": N, "partial": N, "pinned": N}, "pinnedBytesMissing": BYTES,
//    "daemon": "reachable"|"unreachable", "anchor": TEXT|null, "lastPoll": UNIX_SECONDS|null,
//    "downloads": [{"path": TEXT, "id": TEXT, "done": BYTES, "total": BYTES,
//                   "bytesPerSecond": N}]}
// Keys may be added; these are never renamed.
//
// Thread-safe. A download's rate is what it brought since it was first seen, over the time
// since, so it is kept between two calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mount/cache_bound.h"
#include "mount/change_poller.h"
#include "mount/content_cache.h"
#include "mount/content_store.h"
#include "mount/mount_state.h"
#include "mount/pin_downloader.h"

namespace NorvaneFiles::mount {

class MountStatus {
 public:
  using CountPinned = std::function<PinSummary()>;

  // Every argument must outlive the status; `poller` may be null (no daemon asked yet).
  MountStatus(MountState& state, ContentCache& contents, ContentStore& store,
              const CacheBound& bound);

  void followPolls(const ChangePoller* poller);
  void countPinnedWith(CountPinned count);

  // The status now, as one line of JSON.
  std::string text();

 private:
  struct FirstSeen {
    std::chrono::steady_clock::time_point at;
    std::int64_t done;
  };

  MountState& state_;
  ContentCache& contents_;
  ContentStore& store_;
  const CacheBound& bound_;
  std::mutex mutex_;
  const ChangePoller* poller_ = nullptr;             // guarded by mutex_
  CountPinned countPinned_;                          // guarded by mutex_
  std::unordered_map<std::string, FirstSeen> seen_;  // downloads by identifier; guarded by mutex_
};

}  // namespace NorvaneFiles::mount
