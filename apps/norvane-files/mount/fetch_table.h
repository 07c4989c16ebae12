// The content cache's fetches in flight: planned for the reads that miss bytes (one fetch shared
// by every read that needs its bytes), launched on the content source when a slot is free
// (fetch_slots.h), and cancelled when no read waits for them any more, when the item's last
// handle goes (read-ahead nobody waits for), or when the cache stops.
//
// A fetch lives in its item's `fetches` from its planning until it ends (ContentCache::conclude
// removes it), and counts as running until its readers have been answered (ended()). Each read
// that waits for a fetch is in the fetch's `waiters`, by read id (read_waiters.h keeps the reads).
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. The table's members and the fetches' fields marked
// so are guarded by the state mutex. The members under "REQUIRES: state lock" neither take a lock
// nor call out; the fetches they hand back are given to start() or cancel() once the caller has
// let it go. start(), cancel() and answered() are called holding no lock; they take the state
// mutex themselves, never the disk mutex, and call the source, the fetch handles and `delivered`
// only while they do not hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "mount/byte_ranges.h"
#include "mount/cache_locks.h"
#include "mount/cached_item.h"
#include "mount/content_source.h"
#include "mount/fetch_slots.h"
#include "mount/read_planner.h"

namespace NorvaneFiles::mount {

struct InFlightFetch {
  // Set when planned, under the state mutex:
  std::uint64_t id = 0;
  std::shared_ptr<CachedItem> item;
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
  // Only the thread taking its delivery in touches it (delivery_intake.h):
  bool checked = false;  // the changes up to its arrival were applied
};

class FetchTable {
 public:
  using FetchPtr = std::shared_ptr<InFlightFetch>;
  // Told, on the source's thread (or the canceller's, for a fetch that never started), of the
  // fetch's answer.
  using Delivered = std::function<void(const FetchPtr& fetch, Delivery delivery)>;

  // `source` and `locks` must outlive the table. `block` and `maxWindow` are the read planner's;
  // at most `maxFetches` fetches are launched at once.
  FetchTable(ContentSource& source, CacheLocks& locks, std::int64_t block, std::int64_t maxWindow,
             int maxFetches, Delivered delivered);

  // REQUIRES: state lock.
  // Plans the fetches a read of `range` needs and attaches the read `readId` to every fetch that
  // brings bytes it misses, counting them in `pending`. Gives the new fetches, to start().
  std::vector<FetchPtr> plan(const std::shared_ptr<CachedItem>& item, ReadStream* stream,
                             ByteRange range, std::uint64_t readId, int& pending);
  // The read `readId` waits no more: gives the fetches of `item` that no read waits for now,
  // marked cancelled, to cancel().
  std::vector<FetchPtr> leftByReader(CachedItem& item, std::uint64_t readId);
  // The item's last handle went: gives the read-ahead that no read waits for, marked cancelled.
  std::vector<FetchPtr> unwantedReadAhead(CachedItem& item);
  // Marks every fetch of the item cancelled; gives those that were not already.
  std::vector<FetchPtr> cancelEvery(CachedItem& item);
  // The fetch ended: its item no longer has it, so a read that comes now plans its own.
  void remove(const InFlightFetch& fetch);
  // The fetch's readers were answered: it no longer runs. Notifies `idle` when none does.
  void ended();
  int running() const { return running_; }

  // Take the state lock themselves.
  // Launches what may launch now; the others wait for a slot.
  void start(std::vector<FetchPtr> fetches);
  // Cancels the fetches; those still waiting for a slot end here, `delivered` EINTR.
  void cancel(std::vector<FetchPtr> fetches);
  // The fetch's answer came (it may come more than once: only the first counts): its slot goes
  // to the next fetch that waits for one.
  void answered(InFlightFetch& fetch);

 private:
  // What fetches of the item's current generation, not cancelled, will bring.
  ByteRanges underWay(const CachedItem& item) const;  // REQUIRES: state lock
  void launch(const FetchPtr& fetch);

  ContentSource& source_;
  CacheLocks& locks_;
  const ReadPlanner planner_;
  const std::int64_t block_;
  const Delivered delivered_;
  FetchSlots slots_;          // guarded by locks_.state
  std::uint64_t nextId_ = 1;  // guarded by locks_.state
  int running_ = 0;           // planned and not yet ended; guarded by locks_.state
};

}  // namespace NorvaneFiles::mount
