// The folders whose listings are kept, and which folder each listed item is in. An item is
// listed in one folder at most. Not thread-safe: MountState guards it.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>

#include "mount/listing.h"

namespace NorvaneFiles::mount {

class ListingCache {
 public:
  std::shared_ptr<const Listing> find(Inode folder) const;
  // The folder whose kept listing shows `item`.
  std::optional<Inode> folderOf(Inode item) const;

  // Keeps `listing` as the folder's, in place of any earlier one.
  void put(Inode folder, std::shared_ptr<const Listing> listing);
  void drop(Inode folder);
  void clear();

  const std::unordered_map<Inode, std::shared_ptr<const Listing>>& all() const { return listings_; }

 private:
  void unindex(Inode folder);

  std::unordered_map<Inode, std::shared_ptr<const Listing>> listings_;
  std::unordered_map<Inode, Inode> folderOf_;
};

}  // namespace NorvaneFiles::mount
