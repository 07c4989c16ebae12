// The content cache's folder on the disk (by default ${XDG_CACHE_HOME:-~/.cache}/norvane/):
//   lock             held (flock) by the one mount that uses the folder
//   anchor           the sync anchor that the cached bytes are current at
//   items/NAME.data  an item's bytes, a sparse file as long as the item, and
//   items/NAME.ranges  the record of which of its bytes are present (range_record.h)
//   staging/         where the extension puts the files it fetches, on the same file system
// NAME is the item's identifier with every byte other than a letter, a digit, '-' and '_'
// written as %XX (shortened, with a hash, when too long for a file name); the record keeps the
// identifier itself, so two identifiers never share bytes.
//
// The folder and its two subfolders must be real folders of the user (made 0700 when missing;
// others' access taken away when found open to them); the store keeps descriptors of them and
// reaches every file through those, never through a link (cache_files.h says why).
//
// Every member may be called from any thread; the caller orders what it writes about one item.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mount/cache_ledger.h"
#include "mount/range_record.h"
#include "platform/enumeration_markers.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

// The file-name stem of an item's files.
std::string cacheFileName(const std::string& identifier);

// The default folder: $XDG_CACHE_HOME/norvane when that is an absolute path, else
// HOME/.cache/norvane with the home from the user database; nothing without a home.
std::optional<std::filesystem::path> defaultCacheFolder();

class ContentStore {
 public:
  // Makes the folders that are missing (0700), takes the lock and empties the staging folder
  // of what an earlier run left. Throws std::runtime_error, its text saying why, when the
  // folder cannot be used (a link, not a folder, another user's) or another mount uses it.
  explicit ContentStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // The folder's descriptor, for other stores kept in it.
  int folderDescriptor() const { return root_.get(); }
  // Where the extension writes the files it fetches, by path: the staging folder reached through
  // the store's own descriptor of it (/proc/self/fd/N), so that no one who can rename the
  // folders above the cache can put another folder in its place.
  std::filesystem::path stagingFolder() const;

  std::optional<NSFileProviderSyncAnchor> anchor() const;
  // Makes the item drops so far durable, then records `anchor`. Throws std::system_error.
  void setAnchor(const NSFileProviderSyncAnchor& anchor);

  // The item's record; nothing when there is none or it is unusable (its files are then removed).
  std::optional<RangeRecord> record(const std::string& identifier);
  // Throws std::system_error.
  void saveRecord(const RangeRecord& record);
  // The item's data file, made when missing, for reading and writing, `size` bytes long. An
  // entry of its name that the store did not make (a link, a FIFO, a file with another name or
  // owner) is replaced by a new file. Throws std::system_error.
  UniqueFd openData(const std::string& identifier, std::int64_t size);
  // Makes `staged` (a synced file directly inside stagingFolder()) the item's data file,
  // durably. Throws std::system_error, also when `staged` is anywhere else.
  void adoptData(const std::string& identifier, const std::filesystem::path& staged);
  // Removes the item's record, then its data file.
  void drop(const std::string& identifier);
  // Removes every item's files and the anchor.
  void dropAll();

  // What the store holds, item by item (cache_ledger.h): kept up to date as files are made and
  // dropped here; the bytes taken in are the content cache's to note.
  CacheLedger& ledger() { return ledger_; }
  // The stems of the items that may have files now.
  std::vector<std::string> stems() const;
  // What the files of `stem`, kept from an earlier run, hold: read from its record and its data
  // file, its last change taken as its last open. Nothing when it has no usable record, or no
  // data file (a record is written after its bytes: a new item's may not be there yet).
  std::optional<CacheLedger::Entry> measure(const std::string& stem);
  // Removes the files of `stem` (drop() by the stem of an identifier).
  void dropStem(const std::string& stem);
  // The bytes of disk the open file `data` takes.
  static std::int64_t allocatedBytes(int data);
  struct Space {
    std::int64_t free = 0;  // available to the user
    std::int64_t total = 0;
  };
  // The cache's file system; nothing when it cannot be asked.
  std::optional<Space> space() const;

 private:
  const std::filesystem::path folder_;
  const uid_t owner_;
  UniqueFd root_;     // the folder itself
  UniqueFd items_;    // its items/
  UniqueFd staging_;  // its staging/
  UniqueFd lock_;
  mutable std::mutex mutex_;
  std::set<std::string> names_;  // the stems that may have files; guarded by mutex_
  CacheLedger ledger_;
};

}  // namespace NorvaneFiles::mount
