/*
 * Answers whether an item is pinned by climbing a map from item to folder until it meets a direct
 * pin, so place() alone changes what a moved item inherits.
 */
#include "mount/pin_set.h"

namespace NorvaneFiles::mount {

void PinSet::load(const std::vector<Inode>& pinned,
                  const std::vector<std::pair<Inode, Inode>>& places) {
  direct_.insert(pinned.begin(), pinned.end());
  for (const auto& [item, folder] : places) place(item, folder);
}

bool PinSet::pin(Inode item) { return direct_.insert(item).second; }

bool PinSet::unpin(Inode item) { return direct_.erase(item) > 0; }

void PinSet::place(Inode item, Inode folder) {
  // The root gets no entry, which is where a climb normally ends.
  if (item != kRootInode && item != folder) folders_[item] = folder;
}

void PinSet::remove(Inode item) {
  direct_.erase(item);
  folders_.erase(item);
}

Pin PinSet::of(Inode item) const {
  if (direct_.contains(item)) return Pin::direct;
  if (direct_.empty()) return Pin::none;
  // A walk up the folders; bounded, so that places that loop (a change seen half-way through a
  // move) cannot hold it.
  Inode at = item;
  // With item 7 in folder 5, 5 in folder 3, and only 3 pinned, the second step finds 3 and answers
  // inherited.
  for (std::size_t steps = 0; steps <= folders_.size(); ++steps) {
    auto up = folders_.find(at);
    if (up == folders_.end()) return Pin::none;
    at = up->second;
    if (direct_.contains(at)) return Pin::inherited;
  }
  return Pin::none;
}

std::optional<Inode> PinSet::folderOf(Inode item) const {
  auto found = folders_.find(item);
  if (found == folders_.end()) return std::nullopt;
  return found->second;
}

}  // namespace NorvaneFiles::mount
