#include "sqlite/sqlite_error.h"

namespace NorvaneSqlite {

SqliteError::SqliteError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

bool SqliteError::damaged() const {
  int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void throwSqliteError(sqlite3* db, int code, const std::string& what) {
  // The handle's message belongs to its last call; without a handle only the code is known.
  int extended = db ? sqlite3_extended_errcode(db) : code;
  if ((extended & 0xff) != (code & 0xff)) extended = code;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw SqliteError(extended, what + ": " + message);
}

}  // namespace NorvaneSqlite
