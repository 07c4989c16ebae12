// CacheFolder: where the daemon gathers the bytes that clients fetch,
// HOME/Library/Caches/norvane/. It holds at most one copy of each version of an origin file,
// named after the version: the file's inode, device, size, modification and change times, so an
// edited file never matches an old copy. A copy holds the version's first bytes and grows as
// fetches need more of them (see GrowingCopy): the bytes it holds never change while it exists,
// so a client given its path and a length reads exactly what it was promised, whatever later
// fetches of the same version do meanwhile.
//
// A copy's complete length outlives the daemon through its record (see copy_record.h), written
// once its bytes are synced, when the last fetch using the copy lets it go: after the answers
// that name it have gone, not on their way. At start a copy with no valid record, or whose
// record says more than the file holds, is removed; one that holds more than its record is cut
// back to it, since whatever a daemon killed while extending it left past the record may be
// torn. Where the file system keeps no user extended attributes, copies do not outlive the
// daemon.
//
// The folder keeps itself small:
// - once a version of a file has a copy, the copies of its older versions go;
// - when the copies hold more than `maxBytes` in all, the least recently used ones go, until
//   they fit. A copy being extended counts with the length it is being extended to, so room is
//   made before its bytes are written. A copy that a fetch is using (a CachedCopy that still
//   exists) is never removed, so the folder may exceed the bound while fetches hold its files.
// Copies found at start count as used at their modification time; a copy used again has its
// modification time set to now, so the order survives a restart. Files the daemon did not make
// are left alone, except those left by its former layout (one file per version and length, and
// their temporary files), which go at start. The folder may be taken away while the daemon runs:
// the copies no fetch uses are then forgotten, and it is made again for the next copy.
//
// One daemon at a time keeps its copies there: it holds the folder (FolderHold) for as long as
// it runs, and makes, opens and removes copies only relative to the folder it holds. A daemon
// that finds it held (another one still stopping while it starts, or one run by hand beside it)
// must not cut, extend or remove those copies, so it keeps its own in a folder of its own below,
// daemon-PID-RANDOM, held the same way and removed when it stops; such folders that a killed
// daemon left are removed by the next daemon that holds the shared folder, at start. A folder
// taken away is made and held again at the next copy; when another daemon holds the one made at
// its path meanwhile, this daemon goes on in a folder of its own.
//
// Thread-safe: a mutex guards what the folder knows of its files; each copy's growth has a lock
// of its own.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "folder_hold.h"
#include "growing_copy.h"
#include "platform/file_sync.h"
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
class CachedCopy;

// The right to write past a copy's complete length: while it exists, no other fetch writes to
// the copy. When it goes, whatever lies past the complete length is cut off, the copy counts
// against the bound with what it holds, and a waiting fetch may extend the copy in turn.
// Used by one thread. REQUIRES: the CachedCopy it came from outlives it.
class CopyExtension {
 public:
  ~CopyExtension();
  CopyExtension(CopyExtension&& other) noexcept;
  CopyExtension& operator=(CopyExtension&&) = delete;

  // The copy, open for reading and writing.
  int descriptor() const;
  // Where the copy's complete bytes end: the next byte to write.
  std::int64_t complete() const;
  // The copy is about to hold `length` bytes: they count against the bound from now, and the
  // least recently used copies that nobody uses go to make room for them.
  void reserve(std::int64_t length);
  // The first `complete` bytes hold the version's bytes now: waiting fetches see them.
  void grew(std::int64_t complete);

 private:
  friend class CachedCopy;
  explicit CopyExtension(CachedCopy& copy) : copy_(&copy) {}

  CachedCopy* copy_;
};

// A copy that a fetch uses: the folder does not remove it while this exists. Used by one thread.
class CachedCopy {
 public:
  ~CachedCopy();
  CachedCopy(CachedCopy&& other) noexcept;
  CachedCopy& operator=(CachedCopy&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The bytes this fetch may count on: the length that await() last found complete.
  std::int64_t length() const { return length_; }

  // What await() gives: the bytes are there, the caller extends the copy, or it gave up.
  struct Turn {
    GrowingCopy::Turn what;
    std::optional<CopyExtension> extension;  // for `extend` only
  };
  // Waits until the first `length` bytes are complete or the caller may extend the copy (see
  // GrowingCopy::await). With `holds`, length() becomes `length`.
  Turn await(std::int64_t length, const GrowingCopy::Watch& watch);

 private:
  friend class CacheFolder;
  friend class CopyExtension;
  CachedCopy(CacheFolder& folder, std::string name, std::filesystem::path path,
             std::shared_ptr<GrowingCopy> growth, UniqueFd file,
             std::shared_ptr<const FolderHold> hold);

  CacheFolder* folder_;
  // The folder the copy is in stays held while the copy is used, even once the folder has
  // moved and the cache folder holds another: no other daemon may cut or grow the copy.
  std::shared_ptr<const FolderHold> hold_;
  std::string name_;
  std::filesystem::path path_;
  std::shared_ptr<GrowingCopy> growth_;
  UniqueFd file_;
  std::int64_t length_ = 0;
};

class CacheFolder {
 public:
  static constexpr std::int64_t kDefaultMaxBytes = std::int64_t{10} << 30;

  // Creates the folder, private to the user, below `home`, and takes stock of the copies already
  // in it (removing what cannot be trusted and what exceeds the bound). Copies are synced
  // through `sync` before their records are written. Throws std::system_error or
  // std::runtime_error. REQUIRES: maxBytes >= 0; `sync` outlives the folder.
  CacheFolder(const std::filesystem::path& home, std::int64_t maxBytes = kDefaultMaxBytes,
              NorvaneFiles::FileSync& sync = NorvaneFiles::FileSync::system());
  // Removes the folder of this daemon's own, when it had to keep one.
  ~CacheFolder();
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  // Where the copies are made: the shared folder, or this daemon's own (see above).
  std::filesystem::path path() const;

  // The copy of `version`, made empty when there is none; it counts as used. Throws
  // std::system_error.
  CachedCopy open(const FileVersion& version);

 private:
  friend class CachedCopy;
  friend class CopyExtension;

  struct File {
    std::shared_ptr<GrowingCopy> growth;
    std::int64_t counted = 0;       // against the bound: what it holds, or is being extended to
    std::int64_t recorded = 0;      // the complete length its record gives
    std::int64_t changedNanos = 0;  // of the version it holds
    std::uint64_t lastUse = 0;      // larger is more recent
    int users = 0;
  };
  using Files = std::map<std::string, File>;

  void takeStock();
  // Removes the folders of their own that daemons no longer running left in the shared folder.
  void removeLeftFolders();
  // Makes a folder of this daemon's own below the shared one, holds it and keeps copies there.
  // Throws std::system_error or std::runtime_error.
  void keepOwnFolder();
  // Makes sure the folder at path_ is the one held (see above). Throws like keepOwnFolder().
  void holdFolderLocked();
  // The copy's entry, when it is still the one `copy` uses.
  Files::iterator entryLocked(const CachedCopy& copy);
  void reserve(const CachedCopy& copy, std::int64_t length);
  void settle(const CachedCopy& copy, std::int64_t complete);
  // Records the copy's complete length when it is the last user, then lets it go.
  void release(const CachedCopy& copy) noexcept;
  void removeOlderVersionsLocked(const std::string& name);
  // Forgets every copy that no fetch uses (their files went with the folder).
  void forgetUnusedLocked();
  void trimLocked();
  void removeLocked(Files::iterator file);

  const std::filesystem::path home_;
  const std::filesystem::path shared_;  // HOME/Library/Caches/norvane
  // Where the copies are: shared_, or a folder of this daemon's own below it. Both guarded by
  // mutex_ once made.
  std::filesystem::path path_;
  std::shared_ptr<FolderHold> hold_;  // of path_; shared with the copies made in it
  bool ownFolder_ = false;            // path_ is this daemon's alone, removed when it stops
  const std::int64_t maxBytes_;
  NorvaneFiles::FileSync& sync_;
  mutable std::mutex mutex_;
  Files files_;                // by name; guarded by mutex_
  std::int64_t total_ = 0;     // the counted lengths of files_; guarded by mutex_
  std::uint64_t uses_ = 0;     // guarded by mutex_
  bool recordFailed_ = false;  // logged once; guarded by mutex_
};

}  // namespace NorvaneDaemon
