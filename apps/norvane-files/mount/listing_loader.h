// Brings folders' listings from the extension, one enumeration per folder at a time: every
// request that needs a listing that is not kept waits for the same load. Loads run on workers
// of the loader's own, never on a FUSE worker (a slow daemon holds no worker hostage) nor on the
// global queue, where downloads could keep them waiting. Changes applied while a load runs are
// applied to what it brings (MountState::install).
//
// A folder with a listing in the tree store is read from there, with no request to the daemon;
// a stale one is listed again while the daemon answers, and shown as stored while it does not.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "mount/mount_state.h"
#include "platform/file_provider_extension.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

class ListingLoader {
 public:
  // The listing, or null and an errno.
  using Done = std::function<void(std::shared_ptr<const Listing> listing, int error)>;

  // `beforeLoad` runs on the loading thread before each enumeration (the mount holds loads
  // until its first sync anchor is asked for); `daemonAnswers` tells whether the daemon answered
  // its last question. Every argument must outlive the loader.
  ListingLoader(
      NSFileProviderReplicatedExtension& extension, MountState& state,
      std::function<void()> beforeLoad = [] {},
      std::function<bool()> daemonAnswers = [] { return true; });
  // Waits for the loads under way.
  ~ListingLoader();
  ListingLoader(const ListingLoader&) = delete;
  ListingLoader& operator=(const ListingLoader&) = delete;

  // Waits are named by ids taken before the wait starts, so that an interrupt that comes before
  // still reaches it.
  std::uint64_t newWaitId();
  // Calls `done` with the folder's listing: at once, on this thread, when it is kept; otherwise
  // from a loading thread once the load ends, or with EINTR when `waitId` is interrupted first.
  void withListing(Inode folder, Done done, std::uint64_t waitId = 0);
  // The wait is answered EINTR unless it was answered already; the load goes on for the others.
  void interrupt(std::uint64_t waitId);
  // Waits until no load is under way, for at most `limit`; false when one still is.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  void load(Inode folder);
  // The folder's listing from the store or the daemon, as the rules above say, or an errno.
  std::pair<std::shared_ptr<const Listing>, int> obtain(Inode folder);
  // The folder's stored listing, kept; null when there is none.
  std::shared_ptr<const Listing> fromStore(Inode folder);
  // One enumeration of the folder: its listing as kept, or an errno.
  std::pair<std::shared_ptr<const Listing>, int> enumerate(Inode folder);

  NSFileProviderReplicatedExtension& extension_;
  MountState& state_;
  std::function<void()> beforeLoad_;
  std::function<bool()> daemonAnswers_;
  WorkerPool workers_;
  std::mutex mutex_;
  std::condition_variable idle_;
  struct Waiter {
    std::uint64_t id;
    Done done;
  };
  std::unordered_map<Inode, std::vector<Waiter>> waiting_;  // guarded by mutex_
  int running_ = 0;  // loads queued and not yet done with their waiters; guarded by mutex_
  std::uint64_t nextWaitId_ = 1;              // guarded by mutex_
  std::set<std::uint64_t> notStarted_;        // guarded by mutex_
  std::set<std::uint64_t> interruptedEarly_;  // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
