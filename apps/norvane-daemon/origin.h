// Origin: the folder the daemon serves, read only through descriptors relative to the folder
// itself. Names are opened one component at a time without following symbolic links, so nothing
// outside the folder is ever read; symbolic links, special files and folders of other file
// systems (mount points) are not served, nor are names that are not UTF-8 (each such name is
// logged once). The daemon never writes to the origin.
//
// Thread-safe: the origin's descriptor is only read after construction.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/unique_fd.h"
#include "snapshot.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

// Which folder an origin is, whatever its path: its device and inode.
struct OriginIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const OriginIdentity&, const OriginIdentity&) = default;
};

class Origin {
 public:
  // Opens the folder (following links in the path the user gave). Throws std::system_error.
  explicit Origin(const std::filesystem::path& folder);

  OriginIdentity identity() const { return identity_; }

  // Reads the whole tree. Entries that vanish or cannot be read while the scan runs are left
  // out; folders that cannot be read for want of descriptors or memory are listed as unread. A file
  // reached by several hard links is served once, at the first name found. `folderOpened` is called
  // with each folder's descriptor before its entries are read.
  Snapshot scan(const std::function<void(int folder)>& folderOpened = {}) const;

  // Opens the file of `entry` for reading, walking `snapshot`'s names from the origin. Gives an
  // empty descriptor when that name no longer holds the same regular file.
  UniqueFd openFile(const Snapshot& snapshot, const Entry& entry) const;

 private:
  // Logs, once, that the folder `folderID` holds `name`, which is not UTF-8.
  void reportUnusableName(const std::string& folderID, const std::string& name) const;

  UniqueFd root_;
  dev_t device_ = 0;
  OriginIdentity identity_;
  std::string name_;
  struct ReportedNames {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> names;  // guarded by mutex
  };
  std::unique_ptr<ReportedNames> reported_ = std::make_unique<ReportedNames>();
};

}  // namespace NorvaneDaemon
