// What the content cache knows of one item in memory: its size, which of its bytes are present
// and the data file that holds them, the generation its bytes belong to, and what uses it (open
// handles, fetches, waiting reads, record writes).
//
// Plain data. Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after,
// and nothing is called out while the state mutex is held. Every member is guarded by the state
// mutex, except `identifier`, set once when the item is made and read without a lock; the parts
// that change a member say so in their own headers. The data file is open while something uses
// the item (KnownItems::settleIdle closes it once nothing does).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "mount/byte_ranges.h"
#include "mount/content_source.h"
#include "mount/inode.h"
#include "mount/read_result.h"
#include "platform/item_identifier.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

struct InFlightFetch;  // fetch_table.h

struct CachedItem {
  explicit CachedItem(NSFileProviderItemIdentifier item) : identifier(std::move(item)) {}

  NSFileProviderItemIdentifier identifier;
  Inode inode = 0;
  std::int64_t size = 0;
  std::uint64_t generation = 0;  // goes up whenever the bytes are dropped
  ByteRanges present;
  std::shared_ptr<UniqueFd> data;  // open while something needs it
  std::uint64_t dataVersion = 0;   // goes up whenever `data` becomes another file
  // A staging file taken whole as `data`, not renamed to the data file's name yet.
  std::optional<std::filesystem::path> pendingRename;
  std::map<std::uint64_t, std::shared_ptr<InFlightFetch>> fetches;  // planned and not yet ended
  int handles = 0;
  int waiting = 0;         // reads waiting for its bytes
  int persisting = 0;      // record writes queued or under way
  bool forgotten = false;  // the kernel let its node go: what is known of it goes once idle
  bool gone = false;       // deleted at the daemon: nothing more is fetched
  std::optional<std::uint64_t> keptGeneration;  // the generation the kernel was last told to keep

  // The deliveries waiting to be taken in (delivery_intake.h): while `takingIn`, the thread
  // taking one in takes those queued meanwhile too.
  bool takingIn = false;
  std::deque<std::pair<std::shared_ptr<InFlightFetch>, Delivery>> toTakeIn;

  // Whether nothing uses the item: no handle, fetch, waiting read or record write.
  bool idle() const;
  // The answer of a read of `range`, all of whose bytes are present.
  ReadResult serve(ByteRange range) const;
  // Forgets the bytes in memory and removes a staging file not renamed yet; the next generation
  // begins. The store's files of the item are the caller's (KnownItems::drop).
  void dropBytes();
};

}  // namespace NorvaneFiles::mount
