/*
 * Keeps the reads that wait for bytes in a map by id, and the ids of reads interrupted too early
 * in a set. An id goes from newId() to start(), then to add() if its bytes are missing.
 * fetchEnded() counts down and reports, but leaves the reads in the map until take() removes them.
 */
#include "mount/read_waiters.h"

#include "mount/fetch_table.h"

namespace NorvaneFiles::mount {

std::uint64_t ReadWaiters::newId() {
  std::uint64_t id = nextId_++;
  notStarted_.insert(id);
  return id;
}

bool ReadWaiters::start(std::uint64_t id) {
  notStarted_.erase(id);
  return interruptedEarly_.erase(id) == 0;
}

bool ReadWaiters::interruptBeforeStart(std::uint64_t id) {
  if (!notStarted_.contains(id)) return false;
  interruptedEarly_.insert(id);
  return true;
}

ReadWaiter* ReadWaiters::find(std::uint64_t id) {
  auto found = waiters_.find(id);
  return found == waiters_.end() ? nullptr : found->second.get();
}

void ReadWaiters::add(std::uint64_t id, std::unique_ptr<ReadWaiter> waiter) {
  ++waiter->item->waiting;
  waiters_.emplace(id, std::move(waiter));
}

ReadReply ReadWaiters::take(std::uint64_t id) {
  // The reply and the item are moved out before the erase destroys the waiter, and the count drops
  // before settleIdle() is called.
  auto found = waiters_.find(id);
  ReadReply reply = std::move(found->second->reply);
  std::shared_ptr<CachedItem> item = std::move(found->second->item);
  waiters_.erase(found);
  --item->waiting;
  items_.settleIdle(item);
  return reply;
}

std::vector<ReadReply> ReadWaiters::takeAll() {
  std::vector<ReadReply> replies;
  while (!waiters_.empty()) replies.push_back(take(waiters_.begin()->first));
  return replies;
}

std::vector<std::uint64_t> ReadWaiters::fetchEnded(const InFlightFetch& fetch, int error) {
  std::vector<std::uint64_t> ready;
  for (std::uint64_t id : fetch.waiters) {
    auto waiter = waiters_.find(id);
    // A read already taken is skipped.
    if (waiter == waiters_.end()) continue;
    if (error) waiter->second->error = error;
    if (--waiter->second->pending == 0) ready.push_back(id);
  }
  return ready;
}

}  // namespace NorvaneFiles::mount
