/*
 * Keeps a snapshot's entries and the journal of changes in one SQLite file. load() opens and
 * checks the file and gives back the stored state, or nothing once a fresh database is in its
 * place. startInstance() replaces the whole content and write() adds one batch to it, each in a
 * single transaction, so that a crash leaves the state before or after it and nothing between. A
 * file that cannot be trusted is renamed rather than overwritten. The prepared statements belong
 * to the open database and are dropped before it is closed.
 */
#include "state_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "daemon_log.h"
#include "platform/unique_fd.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;
using NorvaneSqlite::Database;
using NorvaneSqlite::Statement;
using NorvaneSqlite::Transaction;

namespace {

// "NRVD" in the database header: a database this daemon made.
constexpr std::int64_t kApplicationId = 0x4e525644;
// Kept in the file as user_version. Changing it makes load() set aside databases written under the
// old number and start anew.
constexpr std::int64_t kSchemaVersion = 1;

// The check on `one` limits `state` to a single row. `next` is the position after the newest
// journal record, and records below `floor` have been pruned. As the primary key, a position
// cannot be used twice.
constexpr const char* kSchema = R"(
CREATE TABLE state(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  instance TEXT NOT NULL,
  origin_device INTEGER NOT NULL,
  origin_inode INTEGER NOT NULL,
  next INTEGER NOT NULL,
  floor INTEGER NOT NULL);
CREATE TABLE journal(
  position INTEGER PRIMARY KEY,
  item TEXT NOT NULL,
  deleted INTEGER NOT NULL);
CREATE TABLE entries(
  id TEXT PRIMARY KEY,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  is_file INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  changed_ns INTEGER NOT NULL,
  created REAL NOT NULL,
  inode INTEGER NOT NULL) WITHOUT ROWID;
)";

std::int64_t pragmaNumber(Database& database, const char* name) {
  Statement pragma = database.prepare(std::string("PRAGMA ") + name);
  if (!pragma.step()) throw UntrustedState(std::string("no ") + name);
  return pragma.integerAt(0).value_or(-1);
}

// Makes the commits in its scope wait for the disk, when asked to.
class DurableCommits {
 public:
  // Without `durable` the pointer stays null, and both ends of the scope leave the database's
  // setting alone.
  DurableCommits(Database& database, bool durable) : database_(durable ? &database : nullptr) {
    if (database_) database_->commitsDurable(true);
  }
  ~DurableCommits() {
    try {
      if (database_) database_->commitsDurable(false);
    } catch (const std::exception&) {
      // Left durable: slower, never less safe.
    }
  }
  DurableCommits(const DurableCommits&) = delete;
  DurableCommits& operator=(const DurableCommits&) = delete;

 private:
  Database* database_;
};

}  // namespace

// The statements that write() and startInstance() run again and again, prepared once for each
// opened database. They need the tables to exist, so they are made only after the schema is there.
struct StateStore::Statements {
  explicit Statements(Database& db)
      : insertRecord(db.prepare("INSERT INTO journal(position, item, deleted) VALUES (?, ?, ?)")),
        pruneRecords(db.prepare("DELETE FROM journal WHERE position < ?")),
        putEntry(db.prepare("INSERT OR REPLACE INTO entries(id, parent, name, is_file, size, "
                            "modified_ns, changed_ns, created, inode) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")),
        removeEntry(db.prepare("DELETE FROM entries WHERE id = ?")),
        setPosition(db.prepare("UPDATE state SET next = ?, floor = ? WHERE one = 1")) {}

  // Serves new and changed entries alike, since the statement replaces a row with the same id. The
  // numbers follow the column order in putEntry. The unsigned inode is stored as the signed number
  // with the same bits.
  void put(const Entry& entry) {
    putEntry.bindText(1, entry.id)
        .bindText(2, entry.parent)
        .bindText(3, entry.name)
        .bindInteger(4, entry.isFile ? 1 : 0)
        .bindInteger(5, entry.size)
        .bindInteger(6, entry.modifiedNanos)
        .bindInteger(7, entry.changedNanos)
        .bindReal(8, entry.created)
        .bindInteger(9, static_cast<std::int64_t>(entry.inode))
        .run();
  }

  Statement insertRecord;
  Statement pruneRecords;
  Statement putEntry;
  Statement removeEntry;
  Statement setPosition;
};

StateStore::StateStore(std::filesystem::path path, OriginIdentity origin, std::size_t capacity,
                       std::function<void()> prepareFolder, const char* vfs)
    : path_(std::move(path)),
      origin_(origin),
      prepareFolder_(std::move(prepareFolder)),
      capacity_(capacity),
      vfs_(vfs) {}

// Defined here because destroying the pointer to Statements needs the complete type.
StateStore::~StateStore() = default;

void StateStore::prepare() {
  if (prepareFolder_) prepareFolder_();
}

void StateStore::open() {
  // Statements must go before their database. Its commit count is carried over first, so that
  // commits() does not fall back when the file is reopened.
  statements_.reset();
  if (database_) earlierCommits_ += database_->commits();
  database_.reset();
  prepare();
  // A file there that cannot be written (a read-only file system, an immutable file): SQLite
  // would open it for reading alone, and make its log files beside it.
  {
    // A missing file passes, since SQLite will create it; a link or a folder passes too, for
    // load() to judge from the error that follows. The block closes the probe before SQLite opens
    // the file, as closing it later would drop SQLite's POSIX locks.
    UniqueFd probe(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!probe && errno != ENOENT && errno != ELOOP && errno != EISDIR) {
      throw UntrustedState(std::string("it cannot be written: ") + std::strerror(errno));
    }
  }
  database_.emplace(
      Database::open(path_, Database::Mode::readWriteCreate, std::chrono::seconds(5), vfs_));
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  // Remembers which file was opened, so that inPlace() can tell when the path leads to another
  // one.
  device_ = status.st_dev;
  inode_ = status.st_ino;
}

std::optional<StoredState> StateStore::load() {
  try {
    open();
    std::string check = database_->integrityCheck();
    if (check != "ok") throw UntrustedState("it fails its integrity check: " + check);
    // SQLite gives 0 for all three in a database that nothing was written to. A foreign database
    // with tables but no application id has a schema_version above 0, so it goes on to the next
    // check and is set aside.
    if (pragmaNumber(*database_, "application_id") == 0 &&
        pragmaNumber(*database_, "user_version") == 0 &&
        pragmaNumber(*database_, "schema_version") == 0) {
      createSchema();  // a new, empty file
      return std::nullopt;
    }
    // Checked before user_version, whose number means something only in a database this daemon
    // made.
    if (pragmaNumber(*database_, "application_id") != kApplicationId) {
      throw UntrustedState("another program's database");
    }
    if (pragmaNumber(*database_, "user_version") != kSchemaVersion) {
      throw UntrustedState("an unknown schema");
    }
    StoredState state = readStoredState(*database_, origin_, capacity_);
    statements_ = std::make_unique<Statements>(*database_);
    return state;
  } catch (const UntrustedState& error) {
    setAside(error.what());
  } catch (const NorvaneSqlite::SqliteError& error) {
    // A folder or a link where the file goes is no state this daemon wrote either. Other
    // failures (a full disk, an I/O error) say nothing against the file: it stays as it is.
    std::error_code ignored;
    const auto type = std::filesystem::symlink_status(path_, ignored).type();
    const bool notAFile = type != std::filesystem::file_type::regular &&
                          type != std::filesystem::file_type::not_found;
    if (!error.damaged() && !notAFile) throw;
    setAside(notAFile ? std::string("it is not a regular file") : std::string(error.what()));
  }
  // Reached after setAside(), which has left a fresh, empty database open.
  return std::nullopt;
}

void StateStore::createSchema() {
  Transaction transaction(*database_);
  database_->exec(kSchema);
  // Both marks are set in the transaction that makes the tables. If it is cut short, the file
  // still reads as new and the next load() makes the schema again.
  database_->exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                  "; PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
  statements_ = std::make_unique<Statements>(*database_);
}

// Moves the file out of the way and ends with a new, empty database open at the same path. The
// database is closed first, so that SQLite no longer uses the file while it is renamed. At second
// 1700000000, state.db becomes state.db.set-aside-1700000000.
void StateStore::setAside(const std::string& why) {
  statements_.reset();
  if (database_) earlierCommits_ += database_->commits();
  database_.reset();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::filesystem::path aside = path_;
  aside += ".set-aside-" + std::to_string(seconds);
  std::error_code error;
  std::filesystem::rename(path_, aside, error);
  // Nothing at the path is fine, as there is nothing to keep. Any other failure stops here, before
  // a new database could be made over the old file.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::runtime_error(why + "; it cannot be set aside either: " + error.message());
  }
  // Its log goes with it: a fresh database must not take another file's log for its own. The
  // shared-memory index is rebuilt from the log, so it just goes.
  for (const char* suffix : {"-wal", "-journal"}) {
    std::filesystem::path companion = path_, companionAside = aside;
    companion += suffix;
    companionAside += suffix;
    std::filesystem::rename(companion, companionAside, error);
  }
  std::filesystem::remove(path_.string() + "-shm", error);
  daemonLog().error("state {} set aside as {}: {}", path_.string(), aside.string(), why);
  open();
  createSchema();
}

// SQLite goes on writing to a file that was deleted or replaced, through the descriptor it holds,
// and those writes would be lost to whoever opens the path next. A path that cannot be examined
// counts as not in place.
bool StateStore::inPlace() const {
  struct stat status {};
  return database_ && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

// Starts with an empty journal, at position 0.
void StateStore::startInstance(const std::string& instance, const Snapshot& snapshot) {
  startInstance(instance, snapshot, 0, 0, {});
}

void StateStore::startInstance(const std::string& instance, const Snapshot& snapshot,
                               std::uint64_t next, std::uint64_t floor,
                               const std::vector<ChangeRecord>& records) {
  // Asked before anything on disk is touched. An empty held_ means there is no hold to check.
  if (held_ && !held_()) throw StateTakenOver();
  if (!inPlace()) {
    std::error_code error;
    // Only an empty path gets a new file directly; whatever else is found there is moved aside
    // first.
    if (std::filesystem::symlink_status(path_, error).type() ==
        std::filesystem::file_type::not_found) {
      daemonLog().error("state {} is gone; a new instance starts", path_.string());
      open();
      createSchema();
      // Its lock went with it when its folder did: taken now, with the new file.
      if (held_ && !held_()) throw StateTakenOver();
    } else {
      setAside("it is not the file this daemon wrote");
    }
  }
  // Declared before the transaction, so that the setting is on at the commit and is switched back
  // only after the transaction has ended.
  DurableCommits durable(*database_, true);
  Transaction transaction(*database_);
  database_->exec("DELETE FROM journal; DELETE FROM entries; DELETE FROM state");
  database_
      ->prepare(
          "INSERT INTO state(one, instance, origin_device, origin_inode, next, floor) "
          "VALUES (1, ?, ?, ?, ?, ?)")
      .bindText(1, instance)
      .bindInteger(2, static_cast<std::int64_t>(origin_.device))
      .bindInteger(3, static_cast<std::int64_t>(origin_.inode))
      .bindInteger(4, static_cast<std::int64_t>(next))
      .bindInteger(5, static_cast<std::int64_t>(floor))
      .run();
  // The records are the last ones before `next`: with next 10 and three records they get 7, 8 and
  // 9. There must be no more records than `next`, as the subtraction is unsigned.
  std::uint64_t position = next - records.size();
  for (const ChangeRecord& record : records) {
    statements_->insertRecord.bindInteger(1, static_cast<std::int64_t>(position++))
        .bindText(2, record.id)
        .bindInteger(3, record.change == Change::deleted ? 1 : 0)
        .run();
  }
  for (const auto& [id, entry] : snapshot.entries) statements_->put(entry);
  transaction.commit();
}

// Journal, entries and position change in one transaction, so the stored entries always match the
// journal beside them.
void StateStore::write(const Batch& batch, bool durable) {
  // There are no statements before the first successful opening, after close(), or when a
  // reopening failed.
  if (!statements_) throw std::runtime_error("the state store has no database");
  if (held_ && !held_()) throw StateTakenOver();
  DurableCommits durableCommits(*database_, durable);
  Transaction transaction(*database_);
  std::uint64_t position = batch.first;
  for (const ChangeRecord& record : batch.records) {
    statements_->insertRecord.bindInteger(1, static_cast<std::int64_t>(position++))
        .bindText(2, record.id)
        .bindInteger(3, record.change == Change::deleted ? 1 : 0)
        .run();
  }
  // The floor itself is kept: floor 5 removes positions up to 4. Records just added are pruned too
  // if they lie below it.
  statements_->pruneRecords.bindInteger(1, static_cast<std::int64_t>(batch.floor)).run();
  for (const Entry* entry : batch.entries) statements_->put(*entry);
  // Removals come after the puts, so an id in both lists ends up removed.
  for (const std::string& id : batch.removed) statements_->removeEntry.bindText(1, id).run();
  statements_->setPosition.bindInteger(1, static_cast<std::int64_t>(batch.next))
      .bindInteger(2, static_cast<std::int64_t>(batch.floor))
      .run();
  transaction.commit();
}

std::uint64_t StateStore::commits() const {
  return earlierCommits_ + (database_ ? database_->commits() : 0);
}

void StateStore::close() {
  // A second call, or one before any opening, does nothing.
  if (!database_) return;
  statements_.reset();
  // The failure is kept and thrown at the end, so that the database is closed and its commits are
  // counted even when folding the log fails.
  std::string problem;
  try {
    if (!database_->foldLog()) problem = "another connection was reading it";
  } catch (const std::exception& error) {
    problem = error.what();
  }
  earlierCommits_ += database_->commits();
  database_.reset();
  if (!problem.empty()) {
    throw std::runtime_error("its log could not be folded into the database file: " + problem);
  }
}

}  // namespace NorvaneDaemon
