// SqliteError: a failure reported by SQLite, with its extended result code and its message.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace NorvaneSqlite {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& message);

  // SQLite's extended result code (SQLITE_CORRUPT_INDEX, SQLITE_IOERR_WRITE, ...).
  int code() const { return code_; }
  // Whether the file is damaged or is no database at all.
  bool damaged() const;

 private:
  int code_;
};

// Throws the error that `code` means on `db`, its message prefixed with `what`.
[[noreturn]] void throwSqliteError(sqlite3* db, int code, const std::string& what);

}  // namespace NorvaneSqlite
