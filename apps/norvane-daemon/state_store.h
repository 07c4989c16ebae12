// StateStore: the daemon's state that outlives it, in one SQLite database per origin: the
// instance (the name its anchors carry), the change journal (positions keep counting across
// restarts; the last records kept) and the snapshot of every entry it last served.
//
// What is stored is read as untrusted input. A database that fails its integrity check, that
// another program made, that belongs to another origin, that holds anything this daemon would
// not have written (a gap in the journal, a mistyped column, an entry without its folder), or
// that cannot be written (a read-only file) is set aside, renamed to FILE.set-aside-TIME beside
// it, logged, and a fresh one takes its place: its instance is new, so every anchor given
// before expires. It is never a crash and never a wrong answer.
//
// Every write is one transaction: journal records and the snapshot's changes that describe the
// same moves commit together, so the database always holds a snapshot and the journal up to
// that snapshot's state, whatever moment a crash picks.
//
// The file may go while the daemon runs (a cleaner, a user): before each write the store checks
// that the file at its path is still the one it opened; when not, startInstance() must follow.
//
// Not thread-safe: the tree that owns the journal serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "change_journal.h"
#include "origin.h"
#include "snapshot.h"
#include "sqlite/database.h"
#include "stored_state.h"

namespace NorvaneDaemon {

// Thrown by a write when another daemon holds the state now (see writeOnlyWhile()).
class StateTakenOver : public std::runtime_error {
 public:
  StateTakenOver() : std::runtime_error("another daemon holds it now") {}
};

class StateStore {
 public:
  // The database at `path` for the origin `origin`, whose journal keeps `capacity` records.
  // `prepareFolder`, when given, is called before each time the file is opened or made (to make
  // the folder again). Nothing is read until load().
  // `vfs` names the SQLite VFS that reaches the file (nothing: the system's).
  StateStore(std::filesystem::path path, OriginIdentity origin, std::size_t capacity,
             std::function<void()> prepareFolder = {}, const char* vfs = nullptr);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Opens the database (made when missing) and reads what it holds: at most the last
  // `capacity` journal records and every entry; nothing when it was fresh or set aside. Must
  // come first; it may run on another thread than the calls after it, as long as they follow
  // it. After close(), or a failure, it opens the database again. Throws std::exception when no
  // database that can be written can be had at the path: what is there cannot be set aside, a fresh
  // one cannot be made, or the disk fails.
  std::optional<StoredState> load();

  // Whether the file at the path is still the database this store writes to.
  bool inPlace() const;

  // From now on every write first asks `held` whether this daemon still alone writes the state,
  // and throws StateTakenOver, writing nothing, when it does not.
  void writeOnlyWhile(std::function<bool()> held) { held_ = std::move(held); }

  // Makes the database hold a new instance at position 0 with `snapshot` and no records,
  // durably. When the file is no longer in place, a fresh one is made there first (what is
  // there now is set aside). Throws std::exception.
  void startInstance(const std::string& instance, const Snapshot& snapshot);
  // The same for an instance that has journaled already: its records from `floor` (positions
  // floor .. next - 1) and `snapshot`, the state at position `next`, replace whatever the
  // database holds, durably. Throws std::exception.
  void startInstance(const std::string& instance, const Snapshot& snapshot, std::uint64_t next,
                     std::uint64_t floor, const std::vector<ChangeRecord>& records);

  // What changed since the last write, written in one transaction.
  struct Batch {
    std::uint64_t first = 0;            // the position of records[0]
    std::vector<ChangeRecord> records;  // positions first .. next - 1
    std::uint64_t next = 0;
    std::uint64_t floor = 0;            // records below it go
    std::vector<const Entry*> entries;  // entries added or changed
    std::vector<std::string> removed;   // ids of entries gone
  };
  // `durable`: the commit waits until it is on the disk. Throws std::exception; nothing of the
  // batch is then written.
  void write(const Batch& batch, bool durable);

  // Transactions committed since the store was made.
  std::uint64_t commits() const;

  // Folds the write-ahead log into the database file, so that the file alone holds the state
  // (a copy of it is whole), and closes the database; nothing is written after. Throws
  // std::exception when the log could not be folded; the database is closed all the same.
  void close();

 private:
  struct Statements;

  void open();
  void createSchema();
  void setAside(const std::string& why);
  void prepare();

  std::filesystem::path path_;
  OriginIdentity origin_;
  std::function<void()> prepareFolder_;
  std::function<bool()> held_;
  std::uint64_t device_ = 0;  // of the file opened
  std::uint64_t inode_ = 0;
  std::uint64_t earlierCommits_ = 0;  // of databases closed since
  const std::size_t capacity_;
  const char* const vfs_;
  std::optional<NorvaneSqlite::Database> database_;
  std::unique_ptr<Statements> statements_;  // of database_, so they go first
};

}  // namespace NorvaneDaemon
