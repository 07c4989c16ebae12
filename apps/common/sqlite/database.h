// Database: one connection to an SQLite database file, through SQLite's C API.
//
// open() sets the connection up for lasting state that a crash may interrupt: write-ahead
// logging (WAL), so a commit is one append and readers never see half a transaction;
// synchronous=NORMAL, so a commit survives the program's crash (even kill -9) and a power cut
// loses at most the last commits, never the database's consistency; commitsDurable(true) makes
// each later commit wait for the disk, for commits that must survive a power cut too; foreign
// keys on; a busy timeout, should another connection hold the file for a moment.
//
// Not thread-safe: one thread at a time uses a connection and its statements (SQLite's
// multi-thread mode); statements must go before their database.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sqlite/statement.h"

namespace NorvaneSqlite {

class Database {
 public:
  enum class Mode { readWrite, readWriteCreate };

  // Opens the database at `path`, creating an empty one when `mode` allows and nothing is there.
  // A symbolic link in place of the file is refused. Throws SqliteError: a file that is no
  // database gives a damaged() error here or at its first read.
  // `vfs` names the SQLite VFS that reaches the files (nothing: the system's); tests give one
  // that simulates a power cut.
  static Database open(const std::filesystem::path& path, Mode mode = Mode::readWriteCreate,
                       std::chrono::milliseconds busyTimeout = std::chrono::seconds(5),
                       const char* vfs = nullptr);

  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL that takes no parameters (schema, pragmas), statement after statement.
  // Throws SqliteError.
  void exec(const std::string& sql);

  // Prepares one statement. Throws SqliteError.
  Statement prepare(std::string_view sql);

  // PRAGMA integrity_check: "ok", or the first problem it found. Throws SqliteError when the
  // check cannot run at all (a file that is no database).
  std::string integrityCheck();
  // PRAGMA quick_check: the same, without checking that indexes match their tables; much
  // faster on a large database.
  std::string quickCheck();

  // Whether each commit from now on waits until it is on the disk (synchronous=FULL) or not
  // (NORMAL, the default). Not inside a transaction.
  void commitsDurable(bool durable);

  // The number of transactions committed through this connection.
  std::uint64_t commits() const;

  // Copies every committed transaction from the write-ahead log into the database file and
  // empties the log (a TRUNCATE checkpoint), so that the database file alone holds them. False
  // when another connection's reading kept it from finishing within the busy timeout. Not inside
  // a transaction. Throws SqliteError.
  bool foldLog();

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);

  sqlite3* db_ = nullptr;
  // Where the commit hook counts; on the heap, so that it stays put when the object moves.
  std::unique_ptr<std::uint64_t> commits_ = std::make_unique<std::uint64_t>(0);
};

}  // namespace NorvaneSqlite
