// The mount's tree on the disk: the SQLite database "tree.db" in the cache folder. It holds the
// inode number given to every identifier (never reused: numbers only grow), the listing of
// every folder the mount listed (its items in their order, and whether it is stale), the root's
// own item, when each item was last opened, the items pinned, and the sync anchor all of that is
// current at. The next start shows that tree at once, before and without the daemon. A store of
// the schema before pins is taken up as it is, with no pins.
//
// What is read back is checked like any outside input: a file that fails SQLite's quick check,
// is another program's, or holds rows that cannot be what this store wrote (a missing column, a
// gap in the inode numbers, an item whose type no one registered) is set aside (renamed
// "tree.db.set-aside-SECONDS", logged) and a new, empty store made; the mount still comes up.
//
// Thread-safe: writes go through one connection and reads through another, each under its own
// mutex; with write-ahead logging a read never waits for a write, and sees whole transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mount/inode.h"
#include "mount/tree_change.h"
#include "platform/enumeration_markers.h"
#include "platform/file_provider_item.h"

namespace NorvaneSqlite {
class Database;
}

namespace NorvaneFiles::mount {

class TreeStore {
 public:
  // What the mount needs at start; the listings themselves are read when first opened.
  struct Contents {
    // Every inode number given, by number, with its identifier (the root's, 1, is fixed).
    std::vector<std::pair<Inode, std::string>> inodes;
    // Numbers below it may have been given by an earlier run, written or not: new ones start
    // there.
    Inode floor = kRootInode + 1;
    ItemPointer root;  // null when never given
    // The folders listed, each with whether its listing is stale. All are stale when there is no
    // anchor: nothing says what they are current at.
    std::unordered_map<Inode, bool> folders;
    std::optional<NSFileProviderSyncAnchor> anchor;
    // The items pinned, and where every stored item at or under one of them is: (item, folder).
    std::vector<Inode> pins;
    std::vector<std::pair<Inode, Inode>> pinnedPlaces;
  };

  // Opens "tree.db" in the folder `folder` (a descriptor; `shown` names it in messages), made
  // when missing. `vfs` names the SQLite VFS to reach the files through (tests simulate a power
  // cut with one). Throws std::runtime_error when no store can be opened at all.
  TreeStore(int folder, const std::filesystem::path& shown, const char* vfs = nullptr);
  ~TreeStore();
  TreeStore(const TreeStore&) = delete;
  TreeStore& operator=(const TreeStore&) = delete;

  // True when the store was just made (none was there, or the one there was set aside).
  bool fresh() const { return fresh_; }
  const Contents& contents() const { return contents_; }

  // The stored items of `folder`'s listing, in order; nothing when it has none stored. Throws
  // NorvaneSqlite::SqliteError, std::runtime_error for rows it cannot trust.
  std::optional<std::vector<ItemPointer>> listing(Inode folder);

  // New numbers start at `floor` or above at the next start: written at once, durably.
  void reserve(Inode floor);

  // When the item was last opened (seconds since 1970), as last written.
  std::optional<double> lastAccess(Inode inode);
  // When each item was last opened, as last written, by identifier. Throws
  // NorvaneSqlite::SqliteError.
  std::unordered_map<std::string, double> accessTimes();

  // Makes the changes, in order, in one transaction. Throws NorvaneSqlite::SqliteError; the
  // store is then as it was before.
  void write(const std::vector<TreeChange>& changes);
  // Transactions committed so far.
  std::uint64_t commits() const;

 private:
  struct Statements;

  void openFile();
  // Reads what the mount needs at start, checking every row. Throws.
  void load();
  void createSchema();
  // Brings a store of the schema before pins to this one, keeping what it holds.
  void upgrade();
  void setAside(const std::string& why);
  void prune();

  const std::filesystem::path path_;
  const std::filesystem::path shown_;
  const int folder_;
  const char* const vfs_;
  bool fresh_ = false;
  Contents contents_;
  mutable std::mutex writeMutex_;
  std::unique_ptr<NorvaneSqlite::Database> writer_;  // guarded by writeMutex_
  std::unique_ptr<Statements> statements_;           // guarded by writeMutex_
  std::mutex readMutex_;
  std::unique_ptr<NorvaneSqlite::Database> reader_;  // guarded by readMutex_
};

}  // namespace NorvaneFiles::mount
