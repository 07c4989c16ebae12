// Takes the content cache's deliveries in: the bytes a fetch delivered in a staging file are
// copied into the item's data file and recorded as present, or the staging file becomes the data
// file whole when it holds every byte from the first (a read-ahead window asked from the start,
// with nothing present past it); the staging file is then removed, unless it was taken whole.
//
// One at a time per item: a delivery that fails gives back the room it took (a full disk is the
// usual failure) without touching what another delivery has written. The thread that delivers
// while no delivery of the item is being taken in takes it in, and those that come meanwhile.
//
// Bytes of two versions are never served side by side: a delivery whose item has bytes present
// already (joinsOlderBytes) waits until FreshChanges has applied the changes up to now, which
// drops the item (these bytes with it) if it changed; it is then taken in on a worker, or thrown
// away when the changes could not be asked for. A delivery for an item dropped since its fetch
// was planned (another generation) is thrown away; one that tells another size drops the item.
//
// Every delivery, taken in or not, ends in `concluded`, with the range added or an errno.
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. receive() is called holding no lock. The intake
// takes the state mutex to read and change the item and its queue of deliveries, copies bytes and
// removes staging files holding no lock, and takes the disk mutex, then the state mutex, to drop
// the item or to adopt a staging file as its data. It calls FreshChanges, the worker pool and
// `concluded` holding no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "mount/byte_ranges.h"
#include "mount/cache_locks.h"
#include "mount/content_currency.h"
#include "mount/content_source.h"
#include "mount/fetch_table.h"
#include "mount/known_items.h"
#include "mount/space_keeper.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

class DeliveryIntake {
 public:
  // Copies delivered bytes into a data file (copyBytesAt's contract).
  using CopyBytes =
      std::function<std::int64_t(int from, int to, std::int64_t offset, std::int64_t length)>;
  // The fetch's delivery was taken in, having added `added`, or failed with `error`.
  using Concluded = std::function<void(const std::shared_ptr<InFlightFetch>& fetch,
                                       std::optional<ByteRange> added, int error)>;

  // Every reference must outlive the intake and the deliveries it took.
  DeliveryIntake(KnownItems& items, CacheLocks& locks, WorkerPool& workers, CopyBytes copyBytes,
                 Concluded concluded)
      : items_(items),
        locks_(locks),
        workers_(workers),
        copyBytes_(std::move(copyBytes)),
        concluded_(std::move(concluded)) {}

  // From now on new bytes join older ones only after `fresh` has applied the changes up to their
  // arrival (null: at once).
  void checkChangesWith(FreshChanges* fresh) { fresh_ = fresh; }
  // A copy that meets a full disk asks `keeper` for room and is tried again once (null: fails).
  void keepSpaceWith(SpaceKeeper* keeper) { keeper_ = keeper; }

  // The fetch's answer: taken in now, queued behind the item's delivery being taken in, or, with
  // no staging file, concluded with its error at once.
  void receive(const std::shared_ptr<InFlightFetch>& fetch, Delivery delivery);

 private:
  // Takes one delivery in, or leaves it for after the changes up to now are applied.
  // REQUIRES: the item's deliveries are being taken in by this thread.
  void takeIn(const std::shared_ptr<InFlightFetch>& fetch, Delivery delivery);
  // Whether the delivery would join bytes of the item fetched earlier. REQUIRES: state lock.
  bool joinsOlderBytes(const InFlightFetch& fetch, const Delivery& delivery) const;
  // Takes the delivery into the item's data file: the range added, or an errno.
  // REQUIRES: the item's deliveries are being taken in by this thread.
  std::pair<std::optional<ByteRange>, int> intake(const InFlightFetch& fetch,
                                                  const Delivery& delivery, bool& adopted);
  // Copies what the delivery brought into the data file: the range added, or an errno.
  std::pair<std::optional<ByteRange>, int> take(const InFlightFetch& fetch,
                                                const Delivery& delivery, int data);
  // Copies `gap` of the staging file into the data file, asking for room once when the disk is
  // full. Throws FileCopyError.
  std::int64_t copyMakingRoom(int from, int to, ByteRange gap);
  // Takes the delivery's staging file whole as the item's data, when the fetch asked for every
  // byte from the first and nothing present lies past what it delivered: the range added.
  std::optional<ByteRange> adopt(const InFlightFetch& fetch, const Delivery& delivery);

  KnownItems& items_;
  CacheLocks& locks_;
  WorkerPool& workers_;
  const CopyBytes copyBytes_;
  const Concluded concluded_;
  std::atomic<FreshChanges*> fresh_ = nullptr;
  std::atomic<SpaceKeeper*> keeper_ = nullptr;
};

}  // namespace NorvaneFiles::mount
