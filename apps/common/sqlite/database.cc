#include "sqlite/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sqlite/sqlite_error.h"

namespace NorvaneSqlite {
namespace {

// SQLite's commit hook: counts the commits of one connection.
int countCommit(void* counter) {
  ++*static_cast<std::uint64_t*>(counter);
  return 0;  // let the commit go ahead
}

}  // namespace

Database Database::open(const std::filesystem::path& path, Mode mode,
                        std::chrono::milliseconds busyTimeout, const char* vfs) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (mode == Mode::readWriteCreate) {
    flags |= SQLITE_OPEN_CREATE;
    // A new database is the user's alone (its log files take its mode), whatever the umask and
    // the folder: made empty here, which SQLite takes as a new database.
    int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
  }
  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  // A handle comes back even when opening fails, to carry the message; the object closes it.
  Database database(raw);
  if (code != SQLITE_OK) throwSqliteError(raw, code, "open " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  {
    // journal_mode answers with the mode now in force; a file that is no database fails here.
    Statement journal = database.prepare("PRAGMA journal_mode=WAL");
    if (!journal.step() || journal.textAt(0) != "wal") {
      throw SqliteError(SQLITE_CANTOPEN, path.string() + ": write-ahead logging is not available");
    }
  }
  database.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON");
  return database;
}

Database::Database(sqlite3* db) : db_(db) {
  if (db_) sqlite3_commit_hook(db_, countCommit, commits_.get());
}

Database::~Database() { sqlite3_close_v2(db_); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), commits_(std::move(other.commits_)) {
  other.commits_ = std::make_unique<std::uint64_t>(0);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    commits_ = std::move(other.commits_);
    other.commits_ = std::make_unique<std::uint64_t>(0);
  }
  return *this;
}

void Database::exec(const std::string& sql) {
  char* message = nullptr;
  int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  std::string text = message ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  throw SqliteError(sqlite3_extended_errcode(db_), text);
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    throwSqliteError(db_, code, std::string(sql));
  }
  return Statement(db_, statement);
}

std::string Database::integrityCheck() {
  Statement check = prepare("PRAGMA integrity_check(1)");
  if (!check.step()) return "no answer";
  return check.textAt(0).value_or("an answer that is not text");
}

std::string Database::quickCheck() {
  Statement check = prepare("PRAGMA quick_check(1)");
  if (!check.step()) return "no answer";
  return check.textAt(0).value_or("an answer that is not text");
}

void Database::commitsDurable(bool durable) {
  exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

std::uint64_t Database::commits() const { return *commits_; }

bool Database::foldLog() {
  // Answers (busy, frames in the log, frames copied); busy is 1 when it could not finish.
  Statement checkpoint = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  return checkpoint.step() && checkpoint.integerAt(0) == 0;
}

}  // namespace NorvaneSqlite
