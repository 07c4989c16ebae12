// StoredState: what a state database holds, read back as untrusted input: every row is checked
// for what the daemon would have written (types, a journal without gaps that ends where the
// state says, entries whose folders are there), and anything else is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "change_journal.h"
#include "origin.h"
#include "snapshot.h"
#include "sqlite/database.h"

namespace NorvaneDaemon {

// The entries a state database held, kept compactly: a flat table read in one pass, names and
// parents back to back in one string, each entry found by its inode (an entry's id is its inode
// number in decimal, the root's "root").
class StoredEntries {
 public:
  // Room for about `entries` entries, so that the table grows in one step.
  void reserve(std::size_t entries);
  // REQUIRES: the text of `id` is "root" or `inode` in decimal.
  void add(std::string_view id, std::string_view parent, std::string_view name, const Entry& facts);
  // Makes the entries findable once all are added. Throws UntrustedState when two are one.
  void index();

  std::size_t size() const { return rows_.size(); }
  std::optional<std::size_t> root() const;
  std::optional<std::size_t> find(std::uint64_t inode) const;  // an entry other than the root
  std::optional<std::size_t> find(std::string_view id) const;

  std::string idAt(std::size_t index) const;
  bool isFolderAt(std::size_t index) const { return !rows_[index].isFile; }
  std::string_view parentAt(std::size_t index) const { return text(rows_[index].parent); }
  ItemVersion versionAt(std::size_t index) const;
  // The entry as it was stored, whole.
  Entry entryAt(std::size_t index) const;

 private:
  struct Text {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Row {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;
    double created = 0;
    Text parent;
    Text name;
    bool isFile = false;
    bool isRoot = false;
  };
  Text keep(std::string_view text);
  std::string_view text(Text text) const {
    return std::string_view(texts_).substr(text.at, text.size);
  }

  std::vector<Row> rows_;
  std::string texts_;
  // The rows other than the root, by inode: (inode, index in rows_), in inode order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byInode_;
  std::optional<std::size_t> root_;
};

struct StoredState {
  std::string instance;
  std::uint64_t next = 0;             // the position the next record takes
  std::vector<ChangeRecord> records;  // the positions next - records.size() .. next - 1
  StoredEntries snapshot;
};

// What changed from the stored entries `before` to the snapshot `after`, as difference() of two
// snapshots gives it.
SnapshotDifference difference(const StoredEntries& before, const Snapshot& after);

// What was read does not hold what this daemon writes.
class UntrustedState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the instance, at most the last `capacity` journal records and every entry of a
// database of the daemon's schema. Throws UntrustedState, or NorvaneSqlite::SqliteError when
// the file cannot be read.
StoredState readStoredState(NorvaneSqlite::Database& db, OriginIdentity origin,
                            std::size_t capacity);

}  // namespace NorvaneDaemon
