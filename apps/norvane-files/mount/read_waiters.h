// The reads of the content cache that wait for fetches, and the ids that name reads.
//
// A read is named by an id taken before it starts (newId), so that an interrupt that comes
// before the read has started still reaches it: the read then starts interrupted. A read whose
// bytes are missing waits here until the last of the fetches it waits for has ended (counted in
// `pending`), and is then answered, planned again, or failed; or until it is interrupted. Each
// waiting read counts in its item's `waiting`, which keeps the item's data file open.
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. Every member requires the state mutex. Nothing here
// takes a lock or calls out: the replies handed back are called by the caller once it has let the
// lock go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "mount/byte_ranges.h"
#include "mount/cached_item.h"
#include "mount/known_items.h"
#include "mount/read_result.h"

namespace NorvaneFiles::mount {

struct InFlightFetch;  // fetch_table.h

struct ReadWaiter {
  std::shared_ptr<CachedItem> item;
  ByteRange range;
  ReadReply reply;
  int pending = 0;  // fetches it waits for
  int error = 0;
  int rounds = 0;
};

class ReadWaiters {
 public:
  // `items` must outlive the waiters.
  explicit ReadWaiters(KnownItems& items) : items_(items) {}

  // A new read id; the read has not started.
  std::uint64_t newId();
  // The read starts: false when it was interrupted before.
  bool start(std::uint64_t id);
  // An interrupt of a read that has not started: true, and it starts interrupted. False for a
  // read that has started.
  bool interruptBeforeStart(std::uint64_t id);

  // The waiting read `id`, or null when it waits no more (answered already).
  ReadWaiter* find(std::uint64_t id);
  void add(std::uint64_t id, std::unique_ptr<ReadWaiter> waiter);
  // Removes the waiting read `id` (REQUIRES: it waits); gives its reply.
  ReadReply take(std::uint64_t id);
  // Removes every waiting read; gives their replies.
  std::vector<ReadReply> takeAll();
  // The fetch ended, with `error` when it failed: gives the reads that waited for it and now
  // wait for nothing more, to be settled.
  std::vector<std::uint64_t> fetchEnded(const InFlightFetch& fetch, int error);

 private:
  KnownItems& items_;
  std::map<std::uint64_t, std::unique_ptr<ReadWaiter>> waiters_;
  std::set<std::uint64_t> notStarted_;
  std::set<std::uint64_t> interruptedEarly_;
  std::uint64_t nextId_ = 1;
};

}  // namespace NorvaneFiles::mount
