// FolderHold: a daemon's hold on a folder it keeps files in, for as long as it runs, so that two
// daemons never cut, grow or remove each other's files. It is an exclusive flock(2) on the
// folder itself, not on a file beside it: a lock file can be removed (a cache cleaner) while its
// holder runs, and the next daemon would then take a new one while the first still writes. A
// folder that is taken away goes with its files; one made again at its path is a new folder,
// free for whoever takes it, and the holder of the old one sees that its hold is no longer in
// place. The hold goes with its descriptor, however the daemon ends.
//
// Not thread-safe.
#pragma once

#include <filesystem>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

class FolderHold {
 public:
  // Opens the folder at `path` (not through a link) and tries to hold it once, without waiting;
  // held() tells whether it did. Throws std::system_error when it cannot be opened.
  explicit FolderHold(const std::filesystem::path& path);

  bool held() const { return held_; }
  // The folder held, open: files made relative to it are made in it, wherever its path went.
  int descriptor() const { return folder_.get(); }
  // Whether `path` still names the folder this opened.
  bool inPlace(const std::filesystem::path& path) const;

 private:
  NorvaneFiles::UniqueFd folder_;
  bool held_ = false;
};

}  // namespace NorvaneDaemon
