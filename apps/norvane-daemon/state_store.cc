#include "state_store.h"

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "daemon_log.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"

namespace NorvaneDaemon {

using NorvaneSqlite::Database;
using NorvaneSqlite::Statement;
using NorvaneSqlite::Transaction;

namespace {

// "NRVD" in the database header: a database this daemon made.
constexpr std::int64_t kApplicationId = 0x4e525644;
constexpr std::int64_t kSchemaVersion = 1;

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

// What was read does not hold what this daemon writes.
class Untrusted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t pragmaNumber(Database& database, const char* name) {
  Statement pragma = database.prepare(std::string("PRAGMA ") + name);
  if (!pragma.step()) throw Untrusted(std::string("no ") + name);
  return pragma.integerAt(0).value_or(-1);
}

bool isInstanceName(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

template <class T>
T need(std::optional<T> value, const char* what) {
  if (!value) throw Untrusted(std::string("a mistyped ") + what);
  return std::move(*value);
}

Entry readEntry(const Statement& row) {
  Entry entry;
  entry.id = need(row.textAt(0), "id");
  entry.parent = need(row.textAt(1), "parent");
  entry.name = need(row.textAt(2), "name");
  std::int64_t isFile = need(row.integerAt(3), "kind");
  entry.size = need(row.integerAt(4), "size");
  entry.modifiedNanos = need(row.integerAt(5), "modification time");
  entry.changedNanos = need(row.integerAt(6), "change time");
  entry.created = need(row.realAt(7), "birth time");
  entry.inode = static_cast<std::uint64_t>(need(row.integerAt(8), "inode"));
  if ((isFile != 0 && isFile != 1) || entry.size < 0 || entry.id.empty() ||
      (entry.id != kRootID && entry.id != std::to_string(entry.inode))) {
    throw Untrusted("an entry that cannot be: " + entry.id);
  }
  entry.isFile = isFile == 1;
  return entry;
}

// Every entry's folder is a folder of the snapshot, and the root is there.
void checkTree(const Snapshot& snapshot) {
  const Entry* root = snapshot.find(kRootID);
  if (root == nullptr || root->isFile || root->parent != kRootID) throw Untrusted("no root");
  for (const auto& [id, entry] : snapshot.entries) {
    const Entry* folder = snapshot.find(entry.parent);
    if (folder == nullptr || folder->isFile) throw Untrusted("an entry without its folder: " + id);
  }
}

// Makes the commits in its scope wait for the disk, when asked to.
class DurableCommits {
 public:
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

struct StateStore::Statements {
  explicit Statements(Database& db)
      : insertRecord(db.prepare("INSERT INTO journal(position, item, deleted) VALUES (?, ?, ?)")),
        pruneRecords(db.prepare("DELETE FROM journal WHERE position < ?")),
        putEntry(db.prepare("INSERT OR REPLACE INTO entries(id, parent, name, is_file, size, "
                            "modified_ns, changed_ns, created, inode) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")),
        removeEntry(db.prepare("DELETE FROM entries WHERE id = ?")),
        setPosition(db.prepare("UPDATE state SET next = ?, floor = ? WHERE one = 1")) {}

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
                       std::function<void()> prepareFolder)
    : path_(std::move(path)),
      origin_(origin),
      prepareFolder_(std::move(prepareFolder)),
      capacity_(capacity) {}

StateStore::~StateStore() = default;

void StateStore::prepare() {
  if (prepareFolder_) prepareFolder_();
}

void StateStore::open() {
  statements_.reset();
  if (database_) earlierCommits_ += database_->commits();
  database_.reset();
  prepare();
  database_.emplace(Database::open(path_));
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
}

std::optional<StoredState> StateStore::load() {
  try {
    open();
    std::string check = database_->integrityCheck();
    if (check != "ok") throw Untrusted("it fails its integrity check: " + check);
    if (pragmaNumber(*database_, "application_id") == 0 &&
        pragmaNumber(*database_, "user_version") == 0 &&
        pragmaNumber(*database_, "schema_version") == 0) {
      createSchema();  // a new, empty file
      return std::nullopt;
    }
    return read();
  } catch (const Untrusted& error) {
    setAside(error.what());
  } catch (const NorvaneSqlite::SqliteError& error) {
    if (!error.damaged()) throw;
    setAside(error.what());
  }
  return std::nullopt;
}

void StateStore::createSchema() {
  Transaction transaction(*database_);
  database_->exec(kSchema);
  database_->exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                  "; PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
  statements_ = std::make_unique<Statements>(*database_);
}

StoredState StateStore::read() {
  Database& db = *database_;
  if (pragmaNumber(db, "application_id") != kApplicationId) {
    throw Untrusted("another program's database");
  }
  if (pragmaNumber(db, "user_version") != kSchemaVersion) throw Untrusted("an unknown schema");
  StoredState state;
  Statement row = db.prepare(
      "SELECT instance, origin_device, origin_inode, next, floor FROM state WHERE one = 1");
  if (!row.step()) throw Untrusted("no instance");
  state.instance = need(row.textAt(0), "instance");
  OriginIdentity origin{static_cast<std::uint64_t>(need(row.integerAt(1), "origin")),
                        static_cast<std::uint64_t>(need(row.integerAt(2), "origin"))};
  std::int64_t next = need(row.integerAt(3), "position");
  std::int64_t floor = need(row.integerAt(4), "position");
  if (!isInstanceName(state.instance)) throw Untrusted("an instance name that cannot be");
  if (origin != origin_) throw Untrusted("the database of another origin");
  if (floor < 0 || next < floor) throw Untrusted("positions that cannot be");
  state.next = static_cast<std::uint64_t>(next);

  // The last records, each position once, up to next - 1 and none past it.
  std::int64_t first = std::max<std::int64_t>(floor, next - static_cast<std::int64_t>(capacity_));
  Statement records = db.prepare(
      "SELECT position, item, deleted FROM journal WHERE position >= ? ORDER BY position");
  records.bindInteger(1, first);
  for (std::int64_t expected = first; records.step(); ++expected) {
    std::int64_t deleted = need(records.integerAt(2), "change");
    if (need(records.integerAt(0), "position") != expected || expected >= next ||
        (deleted != 0 && deleted != 1)) {
      throw Untrusted("a journal that cannot be");
    }
    std::string item = need(records.textAt(1), "item");
    if (item.empty()) throw Untrusted("a record of no item");
    state.records.push_back({std::move(item), deleted ? Change::deleted : Change::updated});
  }
  if (state.records.size() != static_cast<std::size_t>(next - first)) {
    throw Untrusted("records missing from the journal");
  }

  Statement count = db.prepare("SELECT count(*) FROM entries");
  if (count.step()) {
    state.snapshot.entries.reserve(static_cast<std::size_t>(count.integerAt(0).value_or(0)));
  }
  Statement entries = db.prepare(
      "SELECT id, parent, name, is_file, size, modified_ns, changed_ns, created, inode "
      "FROM entries");
  while (entries.step()) {
    Entry entry = readEntry(entries);
    std::string id = entry.id;
    state.snapshot.entries.emplace(std::move(id), std::move(entry));
  }
  checkTree(state.snapshot);
  statements_ = std::make_unique<Statements>(db);
  return state;
}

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
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::system_error(error, "cannot set " + path_.string() + " aside");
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
  daemonLog().error("state {} set aside as {}: {}; a new instance starts", path_.string(),
                    aside.string(), why);
  open();
  createSchema();
}

bool StateStore::inPlace() const {
  struct stat status {};
  return database_ && ::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

void StateStore::startInstance(const std::string& instance, const Snapshot& snapshot) {
  if (!inPlace()) {
    std::error_code error;
    if (std::filesystem::symlink_status(path_, error).type() ==
        std::filesystem::file_type::not_found) {
      daemonLog().error("state {} is gone; a new instance starts", path_.string());
      open();
      createSchema();
    } else {
      setAside("it is not the file this daemon wrote");
    }
  }
  DurableCommits durable(*database_, true);
  Transaction transaction(*database_);
  database_->exec("DELETE FROM journal; DELETE FROM entries; DELETE FROM state");
  database_
      ->prepare(
          "INSERT INTO state(one, instance, origin_device, origin_inode, next, floor) "
          "VALUES (1, ?, ?, ?, 0, 0)")
      .bindText(1, instance)
      .bindInteger(2, static_cast<std::int64_t>(origin_.device))
      .bindInteger(3, static_cast<std::int64_t>(origin_.inode))
      .run();
  for (const auto& [id, entry] : snapshot.entries) statements_->put(entry);
  transaction.commit();
}

void StateStore::write(const Batch& batch, bool durable) {
  if (!statements_) throw std::runtime_error("the state store has no database");
  DurableCommits durableCommits(*database_, durable);
  Transaction transaction(*database_);
  std::uint64_t position = batch.first;
  for (const ChangeRecord& record : batch.records) {
    statements_->insertRecord.bindInteger(1, static_cast<std::int64_t>(position++))
        .bindText(2, record.id)
        .bindInteger(3, record.change == Change::deleted ? 1 : 0)
        .run();
  }
  statements_->pruneRecords.bindInteger(1, static_cast<std::int64_t>(batch.floor)).run();
  for (const Entry* entry : batch.entries) statements_->put(*entry);
  for (const std::string& id : batch.removed) statements_->removeEntry.bindText(1, id).run();
  statements_->setPosition.bindInteger(1, static_cast<std::int64_t>(batch.next))
      .bindInteger(2, static_cast<std::int64_t>(batch.floor))
      .run();
  transaction.commit();
}

std::uint64_t StateStore::commits() const {
  return earlierCommits_ + (database_ ? database_->commits() : 0);
}

}  // namespace NorvaneDaemon
