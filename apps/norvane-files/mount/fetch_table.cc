/*
 * Turns the bytes a read misses into shared fetches and takes each through its slot to its answer.
 * plan() enters the fetches in the item and the read in their waiters; start() then launches those
 * that get a slot, and answered() passes a freed slot on. Cancelling takes two steps: the fetch is
 * marked under the state lock, then cancel() stops it through its handle, or delivers EINTR if it
 * was still queued.
 */
#include "mount/fetch_table.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// Ranges are half-open: {0, 100} and {100, 200} touch but do not overlap.
bool rangesOverlap(ByteRange a, ByteRange b) { return a.start < b.end && b.start < a.end; }

}  // namespace

FetchTable::FetchTable(ContentSource& source, CacheLocks& locks, std::int64_t block,
                       std::int64_t maxWindow, int maxFetches, Delivered delivered)
    : source_(source),
      locks_(locks),
      planner_(block, std::max(block, maxWindow)),
      block_(block),
      delivered_(std::move(delivered)),
      slots_(maxFetches) {}

ByteRanges FetchTable::underWay(const CachedItem& item) const {
  ByteRanges ranges;
  for (const auto& [id, fetch] : item.fetches) {
    // Bytes that only an outdated or cancelled fetch would bring do not count, so the planner can
    // ask for them again.
    if (fetch->generation == item.generation && !fetch->cancelled) ranges.insert(fetch->range);
  }
  return ranges;
}

std::vector<FetchTable::FetchPtr> FetchTable::plan(const std::shared_ptr<CachedItem>& shared,
                                                   ReadStream* stream, ByteRange range,
                                                   std::uint64_t readId, int& pending) {
  CachedItem& item = *shared;
  std::vector<FetchPtr> started;
  ByteRanges known = underWay(item);
  // What is present or on its way, for read-ahead windows asked from the first byte.
  ByteRanges before = known;
  for (const ByteRange& present : item.present.ranges()) before.insert(present);
  for (ByteRange piece : planner_.plan(stream, range, item.size, item.present, known)) {
    auto fetch = std::make_shared<InFlightFetch>();
    fetch->id = nextId_++;
    fetch->item = shared;
    fetch->range = piece;
    fetch->generation = item.generation;
    // With a block of 100, an item of 80 bytes planned as {0, 80} is fetched whole; one of 150
    // goes by range even when a single piece covers it.
    fetch->whole = piece.start == 0 && piece.end == item.size && item.size <= block_;
    // A window of a reader that went through the file from its start: everything before it
    // is present or on its way, and asking for it too costs nothing, as every fetch copies the
    // item from its first byte anyway.
    fetch->fromStart = !fetch->whole && stream && stream->window > 0 && piece.end > range.end &&
                       piece.start > 0 && before.covers({0, piece.start});
    item.fetches.emplace(fetch->id, fetch);
    started.push_back(std::move(fetch));
    ++running_;
  }
  // The new fetches are in the item by now, so the read attaches to old and new ones alike. Those
  // that overlap no gap, such as pure read-ahead, do not hold it up.
  for (const ByteRange& gap : item.present.missing(range)) {
    for (auto& [id, fetch] : item.fetches) {
      // One fetch can span two gaps; the test of `waiters` keeps it from being counted twice in
      // `pending`.
      if (fetch->generation != item.generation || fetch->cancelled ||
          !rangesOverlap(fetch->range, gap) || fetch->waiters.contains(readId)) {
        continue;
      }
      fetch->waiters.insert(readId);
      fetch->forReaders = true;
      ++pending;
    }
  }
  return started;
}

std::vector<FetchTable::FetchPtr> FetchTable::leftByReader(CachedItem& item, std::uint64_t readId) {
  std::vector<FetchPtr> cancels;
  for (auto& [id, fetch] : item.fetches) {
    // erase() gives 0 when this read did not wait for the fetch, so read-ahead that never had a
    // waiter goes on.
    if (fetch->waiters.erase(readId) && fetch->waiters.empty() && !fetch->cancelled) {
      fetch->cancelled = true;
      cancels.push_back(fetch);
    }
  }
  return cancels;
}

std::vector<FetchTable::FetchPtr> FetchTable::unwantedReadAhead(CachedItem& item) {
  std::vector<FetchPtr> cancels;
  for (auto& [id, fetch] : item.fetches) {
    if (fetch->waiters.empty() && !fetch->cancelled) {
      fetch->cancelled = true;
      cancels.push_back(fetch);
    }
  }
  return cancels;
}

std::vector<FetchTable::FetchPtr> FetchTable::cancelEvery(CachedItem& item) {
  std::vector<FetchPtr> cancels;
  for (auto& [id, fetch] : item.fetches) {
    // Tested before the mark is set; afterwards none would be handed back.
    if (!fetch->cancelled) cancels.push_back(fetch);
    fetch->cancelled = true;
  }
  return cancels;
}

// The item and its fetches own each other through shared pointers; this erase breaks the cycle.
void FetchTable::remove(const InFlightFetch& fetch) { fetch.item->fetches.erase(fetch.id); }

void FetchTable::ended() {
  // plan() counted the fetch, so one still queued for a slot also holds back `idle`.
  if (--running_ == 0) locks_.idle.notify_all();
}

void FetchTable::start(std::vector<FetchPtr> fetches) {
  std::vector<FetchPtr> now;
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(locks_.state);
    for (auto& fetch : fetches) {
      if (slots_.take(fetch)) {
        now.push_back(std::move(fetch));
      } else {
        waiting.push_back(fetch->item->identifier.rawValue());
      }
    }
  }
  for (const std::string& item : waiting) {
    mountLog().info("a fetch of {} waits: {} fetches are under way", item, slots_.max());
  }
  for (const auto& fetch : now) launch(fetch);
}

void FetchTable::launch(const FetchPtr& fetch) {
  // The callback shares ownership of the fetch, which therefore survives its removal from the
  // item. The table is held by a bare pointer and must outlive the source's last call.
  auto done = [this, fetch](Delivery delivery) { delivered_(fetch, std::move(delivery)); };
  std::shared_ptr<FetchHandle> handle =
      fetch->whole
          ? source_.fetchWhole(fetch->item->identifier, done)
          : source_.fetchRange(fetch->item->identifier,
                               {fetch->fromStart ? 0 : fetch->range.start, fetch->range.end},
                               block_, done);
  bool cancelled;
  {
    std::lock_guard lock(locks_.state);
    fetch->handle = handle;
    // A cancel() that ran before the handle was stored found none to use, so the mark is read
    // under the same lock that stores it. If cancel() comes just after, the handle can be
    // cancelled from both places.
    cancelled = fetch->cancelled;
  }
  if (cancelled && handle) handle->cancel();
}

void FetchTable::cancel(std::vector<FetchPtr> fetches) {
  std::vector<std::shared_ptr<FetchHandle>> handles;
  std::vector<FetchPtr> unstarted;
  {
    std::lock_guard lock(locks_.state);
    for (auto& fetch : fetches) {
      if (fetch->launched) {
        if (fetch->handle) handles.push_back(fetch->handle);  // else launch() cancels it
        continue;
      }
      // Neither launched nor queued: for instance, giveBack() moved it to `endNow`, or start() has
      // not reached it yet. Delivering it here too would end it twice.
      if (!slots_.withdraw(fetch)) continue;  // the slot's giver ends it
      unstarted.push_back(std::move(fetch));
    }
  }
  for (auto& handle : handles) handle->cancel();
  for (auto& fetch : unstarted) delivered_(fetch, Delivery{std::nullopt, {}, std::nullopt, EINTR});
}

void FetchTable::answered(InFlightFetch& fetch) {
  // Its connection to the daemon is gone: a fetch waiting for a slot may start.
  std::vector<FetchPtr> launchNow;
  std::vector<FetchPtr> endNow;
  {
    std::lock_guard lock(locks_.state);
    slots_.giveBack(fetch, launchNow, endNow);
  }
  // These were marked launched and counted under the lock, so a start() on another thread cannot
  // take their slots meanwhile.
  for (const auto& next : launchNow) launch(next);
  for (const auto& next : endNow) delivered_(next, Delivery{std::nullopt, {}, std::nullopt, EINTR});
}

}  // namespace NorvaneFiles::mount
