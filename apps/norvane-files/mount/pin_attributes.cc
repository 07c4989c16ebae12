/*
 * Carries out pin and evict settings on a small worker pool and reports each result through its
 * callback. set() counts an accepted setting in running_, then a worker runs pin() or evict() and
 * hands the errno to done. A folder's eviction lists its TreeWalk in walks_, where stop() can
 * reach it to cancel. stop() refuses further settings and waits for running_ to fall to zero; the
 * destructor does so without a limit.
 */
#include "mount/pin_attributes.h"

#include <cerrno>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

constexpr int kWorkers = 2;

}  // namespace

PinAttributes::PinAttributes(MountState& state, ListingLoader& loader, ContentCache& contents,
                             PinDownloader* downloader)
    : state_(state),
      loader_(loader),
      contents_(contents),
      downloader_(downloader),
      workers_(kWorkers) {}

PinAttributes::~PinAttributes() { stop(std::chrono::milliseconds::max()); }

void PinAttributes::set(Inode inode, std::string_view name, std::string value, Done done) {
  if (value != "1" && value != "0") return done(EINVAL);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return done(EINTR);
    // Counted under the lock that checked stopping_, before the work is queued, so a stop() that
    // comes later waits for this setting.
    ++running_;
  }
  // Any name other than kPin is taken as an eviction, so the caller must have checked settable()
  // first.
  const bool pinning = name == kPin;
  workers_.async([this, inode, pinning, on = value == "1", done = std::move(done)] {
    int error = 0;
    try {
      error = pinning ? pin(inode, on) : (on ? evict(inode) : 0);
    } catch (const std::exception& failure) {
      mountLog().error("cannot {} item {}: {}", pinning ? "pin" : "evict", inode, failure.what());
      error = EIO;
    }
    done(error);
    // The count drops only after done has returned, so when stop() returns true no callback is
    // still running.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  });
}

std::string PinAttributes::pinValue(Inode inode) const {
  switch (state_.pinOf(inode)) {
    case Pin::direct:
      return "1";
    case Pin::inherited:
      return "inherited";
    case Pin::none:
      break;
  }
  return "0";
}

bool PinAttributes::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // Only a folder eviction that is still walking can be cut short; a pin, or an eviction past its
  // walk, runs to its end.
  for (TreeWalk* walk : walks_) walk->cancel();
  auto idle = [&] { return running_ == 0; };
  // The largest duration means no limit; wait_for would overflow when adding it to the current
  // time.
  if (limit == std::chrono::milliseconds::max()) {
    idle_.wait(lock, idle);
    return true;
  }
  return idle_.wait_for(lock, limit, idle);
}

int PinAttributes::pin(Inode inode, bool pinned) {
  if (!state_.identifierOf(inode)) return ENOENT;
  if (!state_.setPin(inode, pinned)) {
    mountLog().error("cannot {} item {}: the tree store cannot be written",
                     pinned ? "pin" : "unpin", inode);
    return EIO;
  }
  // A pin brings downloads; either way the count of what is pinned changes.
  if (downloader_) downloader_->walk();
  // What is no longer pinned may go now, if the cache is over its bound.
  if (!pinned) contents_.recheckSpace();
  return 0;
}

int PinAttributes::evict(Inode inode) {
  auto identifier = state_.identifierOf(inode);
  auto attributes = state_.attributes(inode);
  if (!identifier || !attributes) return ENOENT;
  if (S_ISREG(attributes->st_mode)) {
    // An inherited pin refuses the eviction just as a direct one does.
    if (state_.pinOf(inode) != Pin::none) return EPERM;
    // The result is not used: a file left because it is in use is logged, and the setting still
    // answers 0.
    evictFile(*identifier);
    return 0;
  }
  TreeWalk walk(state_, loader_);
  {
    // Checking stopping_ and registering under one lock means that either stop() finds this walk
    // or the walk never begins.
    std::lock_guard lock(mutex_);
    if (stopping_) return EINTR;
    walks_.insert(&walk);
  }
  TreeWalk::Found found;
  walk.filesUnder(inode, found);
  {
    std::lock_guard lock(mutex_);
    walks_.erase(&walk);
  }
  if (found.cancelled) return EINTR;
  if (found.unlisted > 0) {
    mountLog().info("evicting under item {}: {} folders could not be listed, and were skipped",
                    inode, found.unlisted);
  }
  for (const TreeWalk::File& file : found.files) {
    // Asked again for each file just before it goes, since a file or subfolder below may have a
    // pin of its own, or have gained one during the walk.
    if (state_.pinOf(file.inode) != Pin::none) continue;
    evictFile(file.identifier);
  }
  return 0;
}

bool PinAttributes::evictFile(const NSFileProviderItemIdentifier& identifier) {
  switch (contents_.evict(identifier)) {
    case ContentCache::EvictOutcome::evicted:
      return true;
    case ContentCache::EvictOutcome::notCached:
      return true;
    case ContentCache::EvictOutcome::inUse:
      break;
  }
  mountLog().info("not evicted: {} is in use (open, or being fetched or written)",
                  identifier.rawValue());
  return false;
}

}  // namespace NorvaneFiles::mount
