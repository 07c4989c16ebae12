// Finds the files at or under an item of the mount, through the listing loader: each folder's
// listing is the one kept, else loaded (from the tree store, else the daemon), and the walk
// waits for each in turn on the calling thread. An item's own kind and size come from the
// listing of the folder holding it, else from what the kernel was told of it.
//
// Thread-safe: cancel() may be called from any thread, and ends the wait under way and every
// later one (they answer EINTR).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "mount/listing_loader.h"
#include "mount/mount_state.h"

namespace NorvaneFiles::mount {

class TreeWalk {
 public:
  struct File {
    Inode inode;
    NSFileProviderItemIdentifier identifier;
    std::int64_t size;
  };
  struct Found {
    std::vector<File> files;
    std::size_t unlisted = 0;  // folders (or items) that could not be listed, and were skipped
    bool cancelled = false;
    std::set<Inode> seen;  // the items walked, so that none is walked twice
  };

  // Both must outlive the walk.
  TreeWalk(MountState& state, ListingLoader& loader);

  // Adds to `found` the files at or under `top`: `top` itself when it is a file, else the files
  // in it and in every folder under it.
  void filesUnder(Inode top, Found& found);
  // True when `top` is a folder, as far as can be told.
  bool isFolderItem(Inode top);
  void cancel();

 private:
  struct Kind {
    bool folder;
    std::int64_t size;
    NSFileProviderItemIdentifier identifier;
  };
  std::optional<Kind> kindOf(Inode inode, int& error);
  // The folder's listing, or null and an errno.
  std::pair<std::shared_ptr<const Listing>, int> listingOf(Inode folder);

  MountState& state_;
  ListingLoader& loader_;
  std::mutex mutex_;
  bool cancelled_ = false;    // guarded by mutex_
  std::uint64_t waitId_ = 0;  // the wait under way; guarded by mutex_
};

// The size of a file item as the mount shows it.
std::int64_t shownSize(const NSFileProviderItem& item);

}  // namespace NorvaneFiles::mount
