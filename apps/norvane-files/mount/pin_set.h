// The items pinned to stay on the disk, and the folder each item the mount has seen is in, so
// that a pin of a folder reaches everything under it, now and later: an item is pinned directly,
// through a folder above it that is (inherited), or not at all. An item moved out of a pinned
// folder no longer inherits its pin; one moved in does. Items are named by inode number.
// Not thread-safe: MountState guards it.
#pragma once

#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mount/inode.h"

namespace NorvaneFiles::mount {

enum class Pin { none, inherited, direct };

class PinSet {
 public:
  // Pins `pinned` directly and places each item of `places` (item, folder).
  void load(const std::vector<Inode>& pinned, const std::vector<std::pair<Inode, Inode>>& places);

  // True when the item's direct pin changed.
  bool pin(Inode item);
  bool unpin(Inode item);
  // The item is in `folder` now.
  void place(Inode item, Inode folder);
  // The item is gone: its place and its pin go with it.
  void remove(Inode item);

  Pin of(Inode item) const;
  const std::set<Inode>& direct() const { return direct_; }
  // The folder the item is in, as last seen; nothing for the root and unseen items.
  std::optional<Inode> folderOf(Inode item) const;

 private:
  std::set<Inode> direct_;
  std::unordered_map<Inode, Inode> folders_;
};

}  // namespace NorvaneFiles::mount
