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
// Thread-safe. Lock order: the disk mutex (record writes and drops), then the state mutex;
// nothing is called out (source, reply, listener) while the state mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "mount/content_currency.h"
#include "mount/content_source.h"
#include "mount/content_store.h"
#include "mount/inode.h"
#include "mount/read_planner.h"
#include "platform/file_copy.h"
#include "platform/file_sync.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

// What a read is answered with: an errno, or `length` bytes of `data` from `offset` (a length
// of 0: the read starts at or past the end).
struct ReadResult {
  int error = 0;
  std::shared_ptr<const UniqueFd> data;
  std::int64_t offset = 0;
  std::size_t length = 0;
};

class ContentCache final : public ContentCurrency {
 public:
  using Reply = std::function<void(ReadResult)>;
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

  struct File;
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

  // Data files open now, for tests and the status of the mount.
  int openDataFiles() const;
  // Items known in memory now.
  std::size_t knownItems() const;

 private:
  struct Fetch;
  struct Waiter;

  // The item's file, loaded from its record when there is one; made when `make`, else null.
  // REQUIRES: both locks.
  std::shared_ptr<File> fileFor(const NSFileProviderItemIdentifier& item, bool make);
  void dropLocked(File& file);  // REQUIRES: both locks
  void ensureData(File& file);  // REQUIRES: state lock
  // Closes the data file of an item that nothing uses, and lets a forgotten one go.
  void settleIdle(const std::shared_ptr<File>& file);  // REQUIRES: state lock
  ByteRanges underWay(const File& file) const;         // REQUIRES: state lock
  // Plans the fetches the read needs and attaches the waiter (if any) to every fetch that
  // brings bytes it misses. Gives the fetches to start once the lock is let go.
  std::vector<std::shared_ptr<Fetch>> planFetches(const std::shared_ptr<File>& file,
                                                  ReadStream* stream, ByteRange range,
                                                  std::uint64_t waiterId, Waiter* waiter);
  // Starts what `fetches` may start now; the others wait for a slot.
  void start(std::vector<std::shared_ptr<Fetch>> fetches);
  void launch(const std::shared_ptr<Fetch>& fetch);
  // Cancels the fetches; those still waiting for a slot end here, with EINTR.
  void cancel(std::vector<std::shared_ptr<Fetch>> fetches);
  void finish(const std::shared_ptr<Fetch>& fetch, Delivery delivery);
  // Takes one delivery in, or leaves it for after the changes up to now are applied.
  // REQUIRES: the item's deliveries are being taken in by this thread.
  void takeIn(const std::shared_ptr<Fetch>& fetch, Delivery delivery);
  // The fetch ended, having added `added` (or failed with `error`): answers its readers.
  void conclude(const std::shared_ptr<Fetch>& fetch, std::optional<ByteRange> added, int error);
  // Whether the delivery would join bytes of the item fetched earlier. REQUIRES: state lock
  bool joinsOlderBytes(const Fetch& fetch, const Delivery& delivery) const;
  // Takes the delivery into the item's data file: the range added, or an errno.
  // REQUIRES: the item's deliveries are being taken in by this thread.
  std::pair<std::optional<ByteRange>, int> intake(const Fetch& fetch, const Delivery& delivery,
                                                  bool& adopted);
  // Copies what the delivery brought into the data file: the range added, or an errno.
  std::pair<std::optional<ByteRange>, int> take(const Fetch& fetch, const Delivery& delivery,
                                                int data);
  // Takes the delivery's staging file whole as the item's data, when the fetch asked for every
  // byte from the first and nothing present lies past what it delivered: the range added.
  std::optional<ByteRange> adopt(const Fetch& fetch, const Delivery& delivery);
  // Syncs the file's data (renaming a staging file taken whole to the data file's name), then
  // writes the record of what is present.
  void persist(const std::shared_ptr<File>& file);
  // Answers the waiter when its bytes are there or something failed, else plans again.
  void settle(std::uint64_t id);
  // Removes the waiter; gives its reply. REQUIRES: state lock
  Reply takeWaiter(std::map<std::uint64_t, std::unique_ptr<Waiter>>::iterator waiter);
  ReadResult serve(const File& file, ByteRange range) const;  // REQUIRES: state lock
  void fetchEnded(const std::shared_ptr<Fetch>& fetch);

  ContentStore& store_;
  ContentSource& source_;
  const Options options_;
  const ReadPlanner planner_;
  const BytesAdded bytesAdded_;
  FileSync& sync_;
  std::atomic<FreshChanges*> fresh_ = nullptr;
  WorkerPool workers_;  // record writes and deliveries taken after a poll

  std::mutex diskMutex_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::string, std::shared_ptr<File>> files_;  // guarded by mutex_
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;      // guarded by mutex_
  std::set<std::uint64_t> notStarted_;                            // guarded by mutex_
  std::set<std::uint64_t> interruptedEarly_;                      // guarded by mutex_
  std::deque<std::shared_ptr<Fetch>> waitingForSlot_;             // guarded by mutex_
  std::uint64_t nextId_ = 1;                                      // guarded by mutex_
  int fetchesRunning_ = 0;   // planned and not yet ended; guarded by mutex_
  int fetchesLaunched_ = 0;  // given to the source and not yet delivered; guarded by mutex_
  int persisting_ = 0;       // guarded by mutex_
  bool reconciled_ = false;  // guarded by mutex_
  bool stopped_ = false;     // guarded by mutex_
  std::optional<NSFileProviderSyncAnchor> recordedAnchor_;  // guarded by diskMutex_
};

}  // namespace NorvaneFiles::mount
