// The content cache's two mutexes, shared by its parts (content_cache.h lists them), and the one
// order in which they are taken:
//
//   1. disk: held while the store's files of an item change in a way that must not interleave
//      with another such change (a record written, an item loaded from its record or dropped, a
//      staging file adopted as the data file, the anchor recorded);
//   2. state: guards everything the cache keeps in memory: the items, their fetches, the waiting
//      reads, the fetch slots and the counts that idle waits on.
//
// Never the disk mutex while holding the state mutex. Nothing is called out while the state mutex
// is held: not the content source, not a fetch handle, not a read's reply, not the bytes-added
// listener, not FreshChanges, not a sync. The store may be called under either: it takes only its
// own mutex, which comes last.
#pragma once

#include <condition_variable>
#include <mutex>

namespace NorvaneFiles::mount {

struct CacheLocks {
  std::mutex disk;
  std::mutex state;
  // Notified, under `state`, when the fetches running or the record writes pending fall to 0.
  std::condition_variable idle;
};

}  // namespace NorvaneFiles::mount
