// StoredState: what a state database holds, read back as untrusted input: every row is checked
// for what the daemon would have written (types, a journal without gaps that ends where the
// state says, entries whose folders are there), and anything else is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The entries a state database held: a flat table, read in one pass, each entry found by its
// id (the root's is "root", every other's its inode number).
class StoredEntries {
 public:
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  void add(Entry entry) { entries_.push_back(std::move(entry)); }
  // Makes the entries findable once all are added. Throws UntrustedState when two are one.
  void index();

  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* root() const;
  const Entry* find(std::uint64_t inode) const;  // an entry other than the root
  const Entry* find(std::string_view id) const;

 private:
  std::vector<Entry> entries_;
  // The entries other than the root, by inode: (inode, index in entries_), in inode order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byInode_;
  std::size_t root_ = SIZE_MAX;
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
