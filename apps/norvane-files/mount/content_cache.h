// The mount's file contents: reads served from the content store's data files, missing bytes
// brought by the content source, one fetch shared by every read that needs its bytes.
//
// A read whose bytes are all present is answered at once, on the calling thread. Otherwise it
// waits for the fetches that will bring its bytes (those under way and those the read planner
// starts) and is answered by the thread that completes the last of them, which copies the
// delivered bytes into the data file and removes the staging file. The bytes are then synced
// and their record written on a worker of the cache's own, while readers are served.
// An interrupted read is answered EINTR at once; a fetch started for readers is cancelled when
// none of them still waits for it, and read-ahead that nobody waits for when the file's last
// handle is released.
//
// At most Options::maxFetches fetches run at once (each holds a connection to the daemon, whose
// connections are bounded too); the others wait in order for one to end.
//
// An item's data file is open while a handle, a fetch, a waiting read or a record write needs
// it, and closed after. What the cache knows of an item stays in memory while the kernel holds
// its node (forget() lets it go), so that reopening a file keeps the kernel's page cache.
//
// Currency: the bytes of an item are current while no change reported since they were fetched.
// The change poller drops the bytes of the items that changed and then records the anchor that
// the cache is current at; until it has done so once, bytes kept from an earlier run are of
// unknown currency and are dropped when their item is opened instead of being served. Bytes
// fetched before a drop and delivered after it are thrown away. New bytes join older bytes of
// the same item only once a poll that started after they arrived has been applied without
// dropping the item: so the cache never serves bytes of two versions side by side, even within
// one poll period, nor leaves the kernel pages of older bytes beside new ones.
//
// The deliveries of one item are taken in (copied into its data file and recorded as present)
// one at a time, by whichever thread delivered while none was being taken in.
//
// The cache's parts, each with its rules in its own header:
//   known_items.h      the items known in memory (cached_item.h): opens, releases, drops
//   read_waiters.h     the reads that wait for fetches, and read ids
//   fetch_table.h      the fetches in flight and the reads each one serves; fetch_slots.h
//   delivery_intake.h  deliveries taken into the data files, one at a time per item
//   record_writer.h    the sync and then the record of what was taken in
//   cache_locks.h      the two mutexes they share, and their order
// This class ties them together and keeps the currency (the anchor recorded).
//
// Thread-safe. Lock order (cache_locks.h): the disk mutex (record writes and drops), then the
// state mutex; nothing is called out (source, reply, listener) while the state mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mount/cache_locks.h"
#include "mount/cached_item.h"
#include "mount/content_currency.h"
#include "mount/content_source.h"
#include "mount/content_store.h"
#include "mount/delivery_intake.h"
#include "mount/fetch_table.h"
#include "mount/inode.h"
#include "mount/known_items.h"
#include "mount/read_planner.h"
#include "mount/read_result.h"
#include "mount/read_waiters.h"
#include "mount/record_writer.h"
#include "mount/space_keeper.h"
#include "platform/file_copy.h"
#include "platform/file_sync.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

class ContentCache final : public ContentCurrency {
 public:
  using Reply = ReadReply;
  // Told, on a fetch's thread, that bytes of the item at `inode` were added to the cache,
  // before the reads that waited for them are answered.
  using BytesAdded = std::function<void(Inode inode)>;

  struct Options {
    std::int64_t block = std::int64_t{1} << 20;
    std::int64_t maxWindow = std::int64_t{1} << 30;
    // Fetches running at once; below the daemon's connection bound, so that listings and polls
    // still get a connection.
    int maxFetches = 48;
    // Copies delivered bytes into a data file (copyBytesAt's contract); a seam for tests.
    std::function<std::int64_t(int from, int to, std::int64_t offset, std::int64_t length)>
        copyBytes = copyBytesAt;
  };

  // `store`, `source` and `sync` must outlive the cache.
  ContentCache(
      ContentStore& store, ContentSource& source, Options options,
      BytesAdded bytesAdded = [](Inode) {}, FileSync& sync = FileSync::system());
  ~ContentCache() override;
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // From now on new bytes join older ones only after `fresh` has applied the changes up to their
  // arrival (null: at once). `fresh` must stay until stop() has returned or it is replaced.
  void checkChangesWith(FreshChanges* fresh);
  // From now on `keeper` hears of growth and is asked for room on a full disk (null: no one).
  // `keeper` must stay until stop() has returned or it is replaced.
  void keepSpaceWith(SpaceKeeper* keeper);
  // Items may have become evictable (unpinned): the keeper checks the bound again.
  void recheckSpace();

  using File = CachedItem;
  // One open file handle.
  class OpenFile {
   private:
    friend class ContentCache;
    std::shared_ptr<File> file_;
    ReadStream stream_;
  };

  // Opens the item at `inode` whose size is `size` now: its bytes are dropped when they were
  // fetched at another size or their currency is unknown. `keepCache` tells whether the
  // kernel's page cache of the file may be kept: true when nothing was dropped since the last
  // open. Throws std::system_error when the data file cannot be opened or made.
  std::unique_ptr<OpenFile> open(const NSFileProviderItemIdentifier& item, Inode inode,
                                 std::int64_t size, bool& keepCache);
  void release(std::unique_ptr<OpenFile> file);
  // The kernel no longer holds the item's node: what is known of it in memory goes once nothing
  // uses it (its record stays on the disk).
  void forget(const NSFileProviderItemIdentifier& item);

  // Reads are named by ids taken before the read starts, so that an interrupt that comes
  // before the read has started still reaches it.
  std::uint64_t newReadId();
  // Reads `size` bytes at `offset`; calls `reply` exactly once, maybe before returning.
  void read(OpenFile& file, std::uint64_t id, std::int64_t offset, std::size_t size, Reply reply);
  // The read is answered EINTR unless it was answered already.
  void interrupt(std::uint64_t id);

  // Eviction: the item's bytes go, in memory and on the disk, unless something uses them now (an
  // open handle, a fetch, a waiting read, a delivery or record being written). Each eviction is
  // told to the listener set by onEvicted, holding no lock, with the inode the item was opened
  // at in this run (0 when it was not: the kernel then holds no page of it).
  enum class EvictOutcome { evicted, notCached, inUse };
  EvictOutcome evict(const NSFileProviderItemIdentifier& item);
  using Evicted = std::function<void(const NSFileProviderItemIdentifier& item, Inode inode)>;
  // Set before the first eviction.
  void onEvicted(Evicted evicted) { evicted_ = std::move(evicted); }
  // Counts in the store's ledger what earlier runs left in the cache, item by item, and removes
  // the files of items that have no usable record. Slow on a big cache: for a thread of its own.
  // Gives false when stopped before the end.
  bool measureStored(const std::function<bool()>& stopping);

  // The bytes of the item present in the cache (0 for one never fetched or unknown).
  std::int64_t presentBytes(const NSFileProviderItemIdentifier& item);
  // "dataless", "partial N of M" or "materialized", for an item of `size` bytes.
  std::string state(const NSFileProviderItemIdentifier& item, std::int64_t size);

  // Currency, from the change poller.
  std::optional<NSFileProviderSyncAnchor> storedAnchor() const override;
  void drop(const std::vector<ItemPointer>& updated,
            const std::vector<NSFileProviderItemIdentifier>& deleted) override;
  // Drops the items' bytes, their sizes and presence unchanged.
  void drop(const std::vector<NSFileProviderItemIdentifier>& items);
  void dropAll() override;
  void currentAt(const NSFileProviderSyncAnchor& anchor) override;

  // Waits until the record of every byte added so far is written (or failed to be).
  void waitForRecords();
  // Answers every waiting read EINTR, cancels every fetch and starts no more (a read of missing
  // bytes then fails with EIO), and waits until all have ended and their records are written,
  // for at most `limit`; false when some still run.
  bool stop(std::chrono::milliseconds limit);

  // The items with fetches under way: their bytes present of their size.
  struct Download {
    NSFileProviderItemIdentifier item;
    Inode inode;
    std::int64_t done;
    std::int64_t total;
  };
  std::vector<Download> downloads() const;

  // Data files open now, for tests and the status of the mount.
  int openDataFiles() const;
  // Items known in memory now.
  std::size_t knownItems() const;

 private:
  using FetchPtr = std::shared_ptr<InFlightFetch>;

  // The fetch's answer came (on the source's thread): its slot goes to the next fetch, and what
  // it delivered is taken in.
  void finish(const FetchPtr& fetch, Delivery delivery);
  // The fetch ended, having added `added` (or failed with `error`): its bytes go to be recorded
  // and its readers are answered.
  void conclude(const FetchPtr& fetch, std::optional<ByteRange> added, int error);
  // Answers the waiting read when its bytes are there or something failed, else plans again.
  void settle(std::uint64_t id);

  ContentStore& store_;
  const BytesAdded bytesAdded_;
  WorkerPool workers_;  // record writes and deliveries taken after a poll
  mutable CacheLocks locks_;
  KnownItems items_;     // guarded by locks_.state (and locks_.disk where it says so)
  ReadWaiters waiters_;  // guarded by locks_.state
  FetchTable fetches_;
  DeliveryIntake intake_;
  RecordWriter records_;
  std::atomic<SpaceKeeper*> keeper_ = nullptr;
  Evicted evicted_;
  bool stopped_ = false;                                    // guarded by locks_.state
  std::optional<NSFileProviderSyncAnchor> recordedAnchor_;  // guarded by locks_.disk
};

}  // namespace NorvaneFiles::mount
