// One folder's listing as the mount shows it: the folder's items in the order the extension
// gave them, each under the name it is shown by. A listing never changes once built; a change
// to the folder builds a new one, so an open directory keeps reading the snapshot it opened and
// its readdir offsets stay valid. Safe to read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mount/inode.h"
#include "platform/file_provider_item.h"

namespace NorvaneFiles::mount {

struct Entry {
  std::string name;  // the name shown, which differs from the item's for a second same name
  Inode inode;
  ItemPointer item;
};

class Listing {
 public:
  Listing() = default;
  Listing(const Listing&) = delete;  // its name index points into its own entries
  Listing& operator=(const Listing&) = delete;

  using InodeFor = std::function<Inode(const NSFileProviderItemIdentifier&)>;
  // Told of every item left out, with the name it would have had.
  using Rejected = std::function<void(const NSFileProviderItem&, std::string_view name)>;

  // Items whose names cannot be file names are left out. Of items sharing a name, the one with
  // the smallest identifier keeps it and each other is shown under aliasFor(name, identifier);
  // an alias that is no usable name, or that another entry already has, is left out too.
  static std::shared_ptr<const Listing> build(std::vector<ItemPointer> items,
                                              const InodeFor& inodeFor, const Rejected& rejected);

  const std::vector<Entry>& entries() const { return entries_; }
  // Every item the listing was built from, left-out ones included, in their order.
  const std::vector<ItemPointer>& items() const { return items_; }
  const Entry* find(std::string_view name) const;
  const Entry* findInode(Inode inode) const;

 private:
  std::vector<ItemPointer> items_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> byName_;  // views into entries_' names
  std::unordered_map<Inode, std::size_t> byInode_;
};

}  // namespace NorvaneFiles::mount
