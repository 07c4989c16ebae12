// The attributes the kernel sees for a node: folders as read-only directories, files as
// read-only regular files of the item's size, dates from the item, the mounting user as owner.
#pragma once

#include <sys/stat.h>
#include <optional>

#include "mount/inode.h"
#include "platform/file_provider_item.h"

namespace NorvaneFiles::mount {

struct Owner {
  uid_t uid;
  gid_t gid;
};

bool isFolder(const NSFileProviderItem& item);

// `item` may be null (the root before the extension gave it): a folder dated `fallback`. A
// folder's modification time is the later of its item's and `listingChanged`, so that it moves
// whenever the folder's listing does.
struct stat attributesFor(Inode inode, const NSFileProviderItem* item, Owner owner, Date fallback,
                          std::optional<Date> listingChanged);

}  // namespace NorvaneFiles::mount
