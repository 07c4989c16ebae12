#include "mount/directory_caching.h"

namespace NorvaneFiles::mount {

DirectoryCaching DirectoryCachePolicy::opened(Inode folder,
                                              const std::shared_ptr<const Listing>& listing) {
  std::lock_guard lock(mutex_);
  Folder& state = folders_[folder];
  for (const auto& [filler, handles] : state.fillers) {
    if (filler != listing.get()) {
      // An older snapshot may still refill the cache: this one reads past it, and the next
      // open that may use the cache starts it afresh.
      state.cached.reset();
      return {false, false};
    }
  }
  bool keep = state.cached.lock() == listing;
  state.cached = listing;
  ++state.fillers[listing.get()];
  return {true, keep};
}

void DirectoryCachePolicy::closed(Inode folder, const Listing& listing, bool cacheReaddir) {
  if (!cacheReaddir) return;
  std::lock_guard lock(mutex_);
  auto found = folders_.find(folder);
  if (found == folders_.end()) return;
  Folder& state = found->second;
  auto filler = state.fillers.find(&listing);
  if (filler != state.fillers.end() && --filler->second == 0) state.fillers.erase(filler);
  if (state.fillers.empty() && state.cached.expired()) folders_.erase(found);
}

}  // namespace NorvaneFiles::mount
