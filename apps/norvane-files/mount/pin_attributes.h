// The extended attributes through which a user pins and evicts:
//   user.norvane.pin    "1" pins the item (a folder: everything under it, now and later), "0"
//                       takes its own pin away (an item under a pinned folder stays pinned);
//                       read back as "1" (pinned itself), "inherited" (a folder above it is) or
//                       "0". A pin is in the tree store before the setting is answered.
//   user.norvane.evict  "1" drops the cached bytes of a file, or of every file under a folder.
//                       A pinned file named itself is refused (EPERM); under a folder, pinned
//                       files are skipped. Open files (and those being fetched or written) are
//                       left, and logged. "0" does nothing.
// Any other value is refused (EINVAL).
//
// A setting is answered from a worker of its own, never on the FUSE worker that asked: a pin
// waits for the store, an eviction of a folder for its listings.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "mount/content_cache.h"
#include "mount/listing_loader.h"
#include "mount/mount_state.h"
#include "mount/pin_downloader.h"
#include "mount/tree_walk.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

class PinAttributes {
 public:
  static constexpr std::string_view kPin = "user.norvane.pin";
  static constexpr std::string_view kEvict = "user.norvane.evict";

  // Called with 0 or an errno.
  using Done = std::function<void(int error)>;
  // Every argument must outlive the attributes; `downloader` may be null (nothing is then
  // downloaded when a pin is set).
  PinAttributes(MountState& state, ListingLoader& loader, ContentCache& contents,
                PinDownloader* downloader);
  // stop().
  ~PinAttributes();
  PinAttributes(const PinAttributes&) = delete;
  PinAttributes& operator=(const PinAttributes&) = delete;

  // Whether `name` is set here.
  static bool settable(std::string_view name) { return name == kPin || name == kEvict; }
  // Sets the attribute `name` (settable) of the item at `inode` to `value`; calls `done` once,
  // from a worker of its own (EINTR once stopped).
  void set(Inode inode, std::string_view name, std::string value, Done done);
  // The pin attribute's value for the item at `inode`.
  std::string pinValue(Inode inode) const;

  // Answers the settings under way EINTR as soon as they can be, refuses new ones, and waits at
  // most `limit` for those under way; false when some still run.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int pin(Inode inode, bool pinned);
  int evict(Inode inode);
  // Evicts one file; false when it was left because something uses it.
  bool evictFile(const NSFileProviderItemIdentifier& identifier);

  MountState& state_;
  ListingLoader& loader_;
  ContentCache& contents_;
  PinDownloader* const downloader_;
  WorkerPool workers_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;      // guarded by mutex_
  int running_ = 0;            // guarded by mutex_
  std::set<TreeWalk*> walks_;  // the walks under way; guarded by mutex_
};

}  // namespace NorvaneFiles::mount
