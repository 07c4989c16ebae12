#include "mount/listing.h"

#include <unordered_set>

#include "mount/file_names.h"

namespace NorvaneFiles::mount {

// A folder of a million items makes every hash table here larger than the processor's caches,
// so each lookup costs a trip to memory: the tables are few, keyed by views of names held once.
std::shared_ptr<const Listing> Listing::build(std::vector<ItemPointer> items,
                                              const InodeFor& inodeFor, const Rejected& rejected) {
  auto listing = std::make_shared<Listing>();
  const std::size_t count = items.size();
  std::vector<std::string> names(count);
  for (std::size_t index = 0; index < count; ++index) names[index] = items[index]->filename();
  // For each usable name, the item with the smallest identifier among those that have it.
  std::unordered_map<std::string_view, std::size_t> owners;
  owners.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    if (!isUsableFileName(names[index])) continue;
    auto [owner, inserted] = owners.try_emplace(names[index], index);
    if (!inserted && items[index]->itemIdentifier() < items[owner->second]->itemIdentifier()) {
      owner->second = index;
    }
  }
  std::unordered_set<std::string> aliases;  // names given to the second items of a name
  listing->entries_.reserve(count);
  listing->byInode_.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const ItemPointer& item = items[index];
    std::string name = names[index];
    bool usable = isUsableFileName(name);
    if (usable && owners.at(name) != index) {
      name = aliasFor(name, item->itemIdentifier().rawValue());
      // An alias never takes a name that an item has, even one further down the listing.
      usable = isUsableFileName(name) && !owners.contains(name) && aliases.insert(name).second;
    }
    if (!usable) {
      rejected(*item, name);
      continue;
    }
    Inode inode = inodeFor(item->itemIdentifier());
    if (!listing->byInode_.try_emplace(inode, listing->entries_.size()).second) {
      rejected(*item, name);  // the same item twice
      continue;
    }
    listing->entries_.push_back(Entry{std::move(name), inode, item});
  }
  // Views into the names are taken once the vector no longer moves.
  listing->byName_.reserve(listing->entries_.size());
  for (std::size_t index = 0; index < listing->entries_.size(); ++index) {
    listing->byName_.emplace(listing->entries_[index].name, index);
  }
  listing->items_ = std::move(items);
  return listing;
}

const Entry* Listing::find(std::string_view name) const {
  auto found = byName_.find(name);
  return found == byName_.end() ? nullptr : &entries_[found->second];
}

const Entry* Listing::findInode(Inode inode) const {
  auto found = byInode_.find(inode);
  return found == byInode_.end() ? nullptr : &entries_[found->second];
}

}  // namespace NorvaneFiles::mount
