/*
 * Keeps two maps in step, folder to listing and listed item to folder. The old listing says which
 * items to take out of the second map, so unindex() must run before that listing is replaced or
 * erased.
 */
#include "mount/listing_cache.h"

namespace NorvaneFiles::mount {

std::shared_ptr<const Listing> ListingCache::find(Inode folder) const {
  auto found = listings_.find(folder);
  return found == listings_.end() ? nullptr : found->second;
}

std::optional<Inode> ListingCache::folderOf(Inode item) const {
  auto found = folderOf_.find(item);
  if (found == folderOf_.end()) return std::nullopt;
  return found->second;
}

void ListingCache::put(Inode folder, std::shared_ptr<const Listing> listing) {
  unindex(folder);
  for (const Entry& entry : listing->entries()) folderOf_[entry.inode] = folder;
  listings_[folder] = std::move(listing);
}

void ListingCache::drop(Inode folder) {
  unindex(folder);
  listings_.erase(folder);
}

void ListingCache::clear() {
  listings_.clear();
  folderOf_.clear();
}

void ListingCache::unindex(Inode folder) {
  auto found = listings_.find(folder);
  if (found == listings_.end()) return;
  for (const Entry& entry : found->second->entries()) {
    auto place = folderOf_.find(entry.inode);
    // If folder 5 listed item 9 and folder 7 was put with it later, 9 leads to 7, and unindexing 5
    // must leave that.
    if (place != folderOf_.end() && place->second == folder) folderOf_.erase(place);
  }
}

}  // namespace NorvaneFiles::mount
