/*
 * Owns one prepared statement: values are bound, step() moves from row to row, and the column
 * readers look at the current row. Failed binds and steps become SqliteError with the connection's
 * message, which is why the database pointer is kept too. Once stepped, a statement takes new
 * values only after a reset, which run() does itself.
 */
#include "sqlite/statement.h"

#include <utility>

#include "sqlite/sqlite_error.h"

namespace NorvaneSqlite {

Statement::Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

// The source is left with null pointers, which sqlite3_finalize ignores, so the statement is
// finalized only once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

void Statement::check(int code, const char* what) const {
  if (code != SQLITE_OK) throwSqliteError(db_, code, what);
}

Statement& Statement::bindInteger(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value), "bind");
  return *this;
}

Statement& Statement::bindReal(int index, double value) {
  check(sqlite3_bind_double(statement_, index, value), "bind");
  return *this;
}

Statement& Statement::bindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite takes its own copy, so the caller's text may go at once.
  check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8),
        "bind");
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT),
        "bind");
  return *this;
}

Statement& Statement::bindNull(int index) {
  check(sqlite3_bind_null(statement_, index), "bind");
  return *this;
}

bool Statement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // The statement must be reset before it runs again; its error is the step's.
  sqlite3_reset(statement_);
  throwSqliteError(db_, code, sqlite3_sql(statement_));
}

// Rows, should there be any, are passed over unread. When step() throws, the reset below is
// skipped and the old bindings stay in place.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  // The result only repeats the last step's failure, which step() has already thrown. Bindings
  // outlive sqlite3_reset, hence the second call.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::optional<std::int64_t> Statement::integerAt(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

// An integer 3 reads as 3.0 here, while integerAt gives nothing for a real 3.0.
std::optional<double> Statement::realAt(int column) const {
  int type = sqlite3_column_type(statement_, column);
  // SQLite stores a real with no fraction as an integer where that saves room.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(statement_, column);
}

std::optional<std::string> Statement::textAt(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked after sqlite3_column_text, so that it counts the UTF-8 bytes just returned; with it,
  // text holding zero bytes stays whole.
  int length = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(length));
}

std::optional<std::string> Statement::blobAt(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  int length = sqlite3_column_bytes(statement_, column);
  // An empty blob comes as a null pointer and gives an empty string, distinct from the nothing of
  // another type.
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(length));
}

bool Statement::isNullAt(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace NorvaneSqlite
