// What the kernel may cache of a folder's listing. The kernel keeps the entries an open folder
// reads in the folder's readdir cache when the folder was opened with cache_readdir, and keeps
// that cache across an open only when told keep_cache. A folder opened before a change still
// reads its old snapshot, and would put it back into the cache after the change dropped it; so:
// - a folder opened while another handle of it, allowed to fill the cache, holds an older
//   snapshot gets no cache at all (it reads its own listing from the mount);
// - keep_cache is given only when every handle that could have filled the cache since it was
//   last dropped read the current listing.
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "mount/inode.h"
#include "mount/listing.h"

namespace NorvaneFiles::mount {

struct DirectoryCaching {
  bool cacheReaddir = false;
  bool keepCache = false;
};

class DirectoryCachePolicy {
 public:
  // `folder` is opened with `listing`, its current listing: what the handle may do.
  DirectoryCaching opened(Inode folder, const std::shared_ptr<const Listing>& listing);
  // A handle opened with `listing` was released.
  void closed(Inode folder, const Listing& listing, bool cacheReaddir);

 private:
  struct Folder {
    // The listing the kernel's cache can hold, when only handles of that one filled it since
    // the last open that dropped it.
    std::weak_ptr<const Listing> cached;
    std::unordered_map<const Listing*, int> fillers;  // open handles allowed to fill the cache
  };

  std::mutex mutex_;
  std::unordered_map<Inode, Folder> folders_;  // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
