#include "mount/listing.h"

#include <unordered_set>

#include "mount/file_names.h"

namespace NorvaneFiles::mount {
namespace {

// For each usable name, the smallest identifier among the items that have it.
std::unordered_map<std::string, std::string> nameOwners(const std::vector<ItemPointer>& items) {
  std::unordered_map<std::string, std::string> owners;
  for (const ItemPointer& item : items) {
    std::string name = item->filename();
    if (!isUsableFileName(name)) continue;
    std::string identifier = item->itemIdentifier().rawValue();
    auto [owner, inserted] = owners.try_emplace(std::move(name), identifier);
    if (!inserted && identifier < owner->second) owner->second = std::move(identifier);
  }
  return owners;
}

}  // namespace

std::shared_ptr<const Listing> Listing::build(std::vector<ItemPointer> items,
                                              const InodeFor& inodeFor, const Rejected& rejected) {
  auto listing = std::make_shared<Listing>();
  auto owners = nameOwners(items);
  std::unordered_set<std::string> takenNames;
  std::unordered_set<std::string> takenIdentifiers;
  listing->entries_.reserve(items.size());
  for (const ItemPointer& item : items) {
    std::string name = item->filename();
    std::string identifier = item->itemIdentifier().rawValue();
    bool plain = isUsableFileName(name) && owners.at(name) == identifier;
    if (!plain && isUsableFileName(name)) name = aliasFor(name, identifier);
    // An alias never takes a name that an item has, even one further down the listing.
    bool usable = plain || (isUsableFileName(name) && !owners.contains(name));
    if (!usable || !takenIdentifiers.insert(identifier).second || !takenNames.insert(name).second) {
      rejected(*item, name);
      continue;
    }
    listing->entries_.push_back(Entry{std::move(name), inodeFor(item->itemIdentifier()), item});
  }
  // Views into the names are taken once the vector no longer moves.
  for (std::size_t index = 0; index < listing->entries_.size(); ++index) {
    listing->byName_.emplace(listing->entries_[index].name, index);
    listing->byInode_.emplace(listing->entries_[index].inode, index);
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
