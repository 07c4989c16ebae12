// CacheFolder: where the daemon gathers the bytes that clients fetch,
// HOME/Library/Caches/norvane/. Each cache file holds the first LENGTH bytes of one version of
// one origin file, named "VERSION.LENGTH"; VERSION is the file's inode, device, size,
// modification and change times, so an edited file never matches an old copy. A cache file is
// written under a temporary name and renamed into place once complete, and never changed after:
// a client that was given its path reads exactly what it was promised, whatever other fetches
// of the same file do meanwhile.
//
// The folder keeps itself small:
// - once a version of a file is cached, the copies of its older versions go;
// - when the cache files hold more than `maxBytes` in all, the least recently used ones go,
//   until they fit. A copy that a fetch is using (a CachedCopy that still exists) is never
//   removed, so the folder may exceed the bound while fetches hold its files.
// Copies found at start (left by an earlier run) count as used at their modification time; a
// copy used again has its modification time set to now, so the order survives a restart. The
// folder may be taken away while the daemon runs: its copies are then forgotten, and it is made
// again for the next copy.
//
// Thread-safe: a mutex guards what the folder knows of its files.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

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

class CacheFolder;

// A cache file that a fetch uses: the folder does not remove it while this exists.
class CachedCopy {
 public:
  CachedCopy(CacheFolder& folder, std::filesystem::path path, std::int64_t length);
  ~CachedCopy();
  CachedCopy(CachedCopy&& other) noexcept;
  CachedCopy& operator=(CachedCopy&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::int64_t length() const { return length_; }

 private:
  CacheFolder* folder_;
  std::filesystem::path path_;
  std::int64_t length_ = 0;
};

// A cache file being written: removed when it goes unless published.
class PendingCopy {
 public:
  PendingCopy(CacheFolder& folder, std::filesystem::path path, UniqueFd file);
  ~PendingCopy();
  PendingCopy(PendingCopy&&) = default;
  PendingCopy& operator=(PendingCopy&&) = delete;

  int descriptor() const { return file_.get(); }
  // Gives the copy its final name; it then holds `length` bytes of `version`. Throws
  // std::system_error.
  CachedCopy publish(const FileVersion& version, std::int64_t length);

 private:
  CacheFolder* folder_;
  std::filesystem::path path_;
  UniqueFd file_;
  bool published_ = false;
};

class CacheFolder {
 public:
  static constexpr std::int64_t kDefaultMaxBytes = std::int64_t{10} << 30;

  // Creates the folder, private to the user, below `home`, and takes stock of the copies already
  // in it (removing what exceeds the bound). Throws std::system_error or std::runtime_error.
  // REQUIRES: maxBytes >= 0.
  CacheFolder(const std::filesystem::path& home, std::int64_t maxBytes = kDefaultMaxBytes);

  const std::filesystem::path& path() const { return path_; }

  // The longest complete copy of `version` holding at least `length` bytes; it counts as used.
  std::optional<CachedCopy> find(const FileVersion& version, std::int64_t length);

  // A new, empty temporary file in the folder, which is made again if it went. Throws
  // std::system_error or std::runtime_error.
  PendingCopy create();

 private:
  friend class CachedCopy;
  friend class PendingCopy;

  struct File {
    std::int64_t length = 0;
    std::int64_t changedNanos = 0;  // of the version it holds
    std::uint64_t lastUse = 0;      // larger is more recent
    int users = 0;
  };

  // A copy renamed into place: it counts as used by the returned CachedCopy.
  CachedCopy admit(const std::string& name, const FileVersion& version, std::int64_t length);
  void release(const std::string& name);
  void removeOlderVersionsLocked(const std::string& name);
  void trimLocked();
  void removeLocked(std::map<std::string, File>::iterator file);

  const std::filesystem::path home_;
  std::filesystem::path path_;
  const std::int64_t maxBytes_;
  std::mutex mutex_;
  std::map<std::string, File> files_;  // by name; guarded by mutex_
  std::int64_t total_ = 0;             // the lengths of files_; guarded by mutex_
  std::uint64_t uses_ = 0;             // guarded by mutex_
};

}  // namespace NorvaneDaemon
