// The FUSE low-level operations of the mount: the file system the kernel sees, answered from
// the mount state and, for folders not listed yet, from listings that the loader brings in the
// background (the reply then comes from the loading thread), and file contents from the content
// cache (a read of missing bytes is answered by the thread that fetched them). Read-only: every
// change the kernel asks for gives EROFS, except the attributes that pin and evict
// (pin_attributes.h), answered from that object's workers.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mount/asked_values.h"
#include "mount/content_cache.h"
#include "mount/directory_caching.h"
#include "mount/listing_loader.h"
#include "mount/mount_state.h"
#include "mount/open_handles.h"
#include "mount/pin_attributes.h"
#include "mount/reads_in_flight.h"

namespace NorvaneFiles::mount {

struct CacheTimeouts {
  // The poller tells the kernel of every remote change, so entries and attributes may be kept
  // long; a name that is not there may appear with the next poll.
  double entry = 30.0;
  double attributes = 30.0;
  double negative = 2.0;
};

// What an open folder reads: the listing as it was at opendir.
struct DirectoryHandle {
  std::shared_ptr<const Listing> listing;
  Inode self;
  Inode parent;
  bool cacheReaddir;  // the kernel keeps what it reads in the folder's readdir cache
};

class FuseFileSystem {
 public:
  // All must outlive the session; without `pins`, pinning and evicting are refused (EROFS).
  FuseFileSystem(MountState& state, ListingLoader& loader, ContentCache& contents,
                 CacheTimeouts timeouts = {}, PinAttributes* pins = nullptr);

  // The operations; the session's user data must be this object.
  static const fuse_lowlevel_ops& operations();

  MountState& state() { return state_; }
  ListingLoader& loader() { return loader_; }
  ContentCache& contents() { return contents_; }
  PinAttributes* pins() { return pins_; }
  OpenHandles<DirectoryHandle>& directories() { return directories_; }
  OpenHandles<ContentCache::OpenFile>& files() { return files_; }
  const CacheTimeouts& timeouts() const { return timeouts_; }

  DirectoryCachePolicy& directoryCaching() { return directoryCaching_; }
  ReadsInFlight& readsInFlight() { return readsInFlight_; }

  // The kernel dropped `count` lookups of a node; the contents forget an item whose node went.
  void forgetNode(Inode inode, std::uint64_t count);
  // Takes an open folder's handle back.
  void closeDirectory(std::uint64_t handle);

  // The root's "user.norvane.status": the mount's status (mount_status.h), made when asked.
  void showStatusWith(std::function<std::string()> status) { status_ = std::move(status); }
  std::string status() const { return status_ ? status_() : std::string(); }
  // The status told to each process's size query, for its read that follows.
  AskedValues& askedStatus() { return askedStatus_; }
  bool hasStatus() const { return static_cast<bool>(status_); }

  // A file's blocks count the bytes of it that the content cache holds.
  void countCachedBlocks(struct stat& attributes, const NSFileProviderItemIdentifier& item);

 private:
  MountState& state_;
  ListingLoader& loader_;
  ContentCache& contents_;
  const CacheTimeouts timeouts_;
  PinAttributes* const pins_;
  OpenHandles<DirectoryHandle> directories_;
  OpenHandles<ContentCache::OpenFile> files_;
  DirectoryCachePolicy directoryCaching_;
  ReadsInFlight readsInFlight_;
  std::function<std::string()> status_;  // set before the session starts
  AskedValues askedStatus_;
};

}  // namespace NorvaneFiles::mount
