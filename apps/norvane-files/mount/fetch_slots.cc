/*
 * Hands out a fixed number of launch slots in arrival order and queues the other fetches until an
 * answer frees a slot or they are withdrawn.
 */
#include "mount/fetch_slots.h"

#include <algorithm>

#include "mount/fetch_table.h"

namespace NorvaneFiles::mount {

bool FetchSlots::take(const FetchPtr& fetch) {
  if (launched_ >= max_) {
    waiting_.push_back(fetch);
    return false;
  }
  ++launched_;
  fetch->launched = true;
  return true;
}

void FetchSlots::giveBack(InFlightFetch& fetch, std::vector<FetchPtr>& launchNow,
                          std::vector<FetchPtr>& endNow) {
  // A repeated answer must not lower launched_ again, or more than max_ fetches could run.
  if (fetch.delivered) return;
  fetch.delivered = true;
  if (fetch.launched) --launched_;
  while (launched_ < max_ && !waiting_.empty()) {
    FetchPtr next = std::move(waiting_.front());
    waiting_.pop_front();
    // A cancelled fetch uses up no slot, so the loop goes on to the next one.
    if (next->cancelled) {
      endNow.push_back(std::move(next));
    } else {
      ++launched_;
      next->launched = true;
      launchNow.push_back(std::move(next));
    }
  }
}

bool FetchSlots::withdraw(const FetchPtr& fetch) {
  auto waiting = std::find(waiting_.begin(), waiting_.end(), fetch);
  if (waiting == waiting_.end()) return false;
  waiting_.erase(waiting);
  return true;
}

}  // namespace NorvaneFiles::mount
