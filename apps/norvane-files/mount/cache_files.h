// The content cache's folders and files, reached through the descriptors of folders checked once
// when opened, and never through a link. The cache's folder may sit where another user could
// have put things before the mount took it (a shared --cache, an XDG_CACHE_HOME elsewhere): a
// link planted under a cache name must never lead a write to a file outside the cache. So a
// folder is taken only when it is a real folder of the user, closed to others; a file is opened
// by name relative to its folder's descriptor with O_NOFOLLOW, and files the cache writes are
// its own regular files, made with O_EXCL.
//
// Every function may be called from any thread. Names are single path components.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

// Opens `name` in the folder `parent` (AT_FDCWD: `name` is a path, whose last part alone must
// not be a link) as a folder private to `owner`: made 0700 when missing; refused when it is a
// link, not a folder or another user's; its group and other bits cleared when set. `shown`
// names it in messages. Throws std::runtime_error saying which of these is wrong.
UniqueFd openPrivateFolder(int parent, const std::filesystem::path& name,
                           const std::filesystem::path& shown, uid_t owner);

// The bytes of the regular file `name` in `folder`, at most `limit` of them; nothing when there
// is none, or it is longer. An entry of that name that is a link, a FIFO or anything else but a
// regular file (or a folder) is removed: the cache never makes one.
std::optional<std::string> readFileAt(int folder, const std::string& name, std::size_t limit);

// Opens the file `name` in `folder` for reading and writing, made (0600) when missing. A file
// found there is used only when it is a regular file of `owner` with no other name (a hard link
// would carry writes elsewhere); any other entry is removed and a new file made in its place.
// Gives no descriptor, errno set, when that cannot be done.
UniqueFd openOwnFileAt(int folder, const std::string& name, uid_t owner);

// The names in `folder`, "." and ".." left out; nothing when it cannot be read.
std::vector<std::string> folderEntries(int folder);

// Removes `name` from `folder`, and everything in it when it is a folder, following no link.
void removeAllAt(int folder, const std::string& name);

// Makes the entries of `folder` durable. Throws std::system_error naming `shown`.
void syncFolder(int folder, const std::filesystem::path& shown);

}  // namespace NorvaneFiles::mount
