// The bound on the fetches given to the content source at once: each holds a connection to the
// daemon, whose connections are bounded too, so at most `max` run and the others wait in order
// for one to end. A fetch takes a slot when it is launched and gives it back when its answer
// comes, once.
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. Every member requires the state mutex, which also
// guards the fetches' `launched`, `delivered` and `cancelled`. Nothing here takes a lock or calls
// out: the caller launches or ends the fetches handed back once it has let the lock go.
#pragma once

#include <deque>
#include <memory>
#include <vector>

namespace NorvaneFiles::mount {

struct InFlightFetch;  // fetch_table.h

class FetchSlots {
 public:
  using FetchPtr = std::shared_ptr<InFlightFetch>;

  explicit FetchSlots(int max) : max_(max) {}

  int max() const { return max_; }
  // Whether `fetch` took a slot (it is then marked launched); when none is free, it waits.
  bool take(const FetchPtr& fetch);
  // The fetch's answer came: its slot (if it had one) is given back, the first time only, and
  // the fetches that waited take the slots free now. Adds those to launch to `launchNow` and those
  // cancelled while they waited, which end without starting, to `endNow`.
  void giveBack(InFlightFetch& fetch, std::vector<FetchPtr>& launchNow,
                std::vector<FetchPtr>& endNow);
  // Takes a fetch out of the wait for a slot; false when it does not wait (anymore).
  bool withdraw(const FetchPtr& fetch);

 private:
  const int max_;
  int launched_ = 0;  // given to the source and not yet answered
  std::deque<FetchPtr> waiting_;
};

}  // namespace NorvaneFiles::mount
