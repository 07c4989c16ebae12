// CacheFolder: where the daemon gathers the bytes that clients fetch,
// HOME/Library/Caches/norvane/. Each cache file holds the first LENGTH bytes of one version of
// one origin file, named "VERSION.LENGTH"; VERSION is the file's device, inode, size,
// modification and change times, so an edited file never matches an old copy. A cache file is
// written under a temporary name and renamed into place once complete, and never changed after:
// a client that was given its path reads exactly what it was promised, whatever other fetches
// of the same file do meanwhile.
//
// Thread-safe: no state beyond the folder's path.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace NorvaneDaemon {

// One version of an origin file, as fstat sees it.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanos = 0;
  std::int64_t changedNanos = 0;

  static FileVersion of(const struct stat& status);
  std::string text() const;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct CachedCopy {
  std::filesystem::path path;
  std::int64_t length = 0;
};

// A cache file being written: removed when it goes unless published.
class PendingCopy {
 public:
  PendingCopy(std::filesystem::path path, UniqueFd file);
  ~PendingCopy();
  PendingCopy(PendingCopy&&) = default;
  PendingCopy& operator=(PendingCopy&&) = delete;

  int descriptor() const { return file_.get(); }
  // Gives the copy its final name; it then holds `length` bytes of `version`. Throws
  // std::system_error.
  CachedCopy publish(const FileVersion& version, std::int64_t length);

 private:
  std::filesystem::path path_;
  UniqueFd file_;
  bool published_ = false;
};

class CacheFolder {
 public:
  // Creates the folder, private to the user, below `home`. Throws std::system_error or
  // std::runtime_error.
  explicit CacheFolder(const std::filesystem::path& home);

  const std::filesystem::path& path() const { return path_; }

  // The longest complete copy of `version` holding at least `length` bytes.
  std::optional<CachedCopy> find(const FileVersion& version, std::int64_t length) const;

  // A new, empty temporary file in the folder. Throws std::system_error.
  PendingCopy create() const;

 private:
  std::filesystem::path path_;
};

}  // namespace NorvaneDaemon
