// Statement: one prepared SQL statement. Values go in only as bound parameters (numbered from
// 1), never as SQL text; columns (numbered from 0) are read by type, and a column of another
// type reads as nothing, so that stored rows can be checked like any outside input.
//
// Belongs to one Database and is used by one thread at a time; it must go before its database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NorvaneSqlite {

class Statement {
 public:
  // Takes ownership of `statement`, a statement of `db`.
  Statement(sqlite3* db, sqlite3_stmt* statement);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Each returns *this, so binds chain. Throws SqliteError (an index out of range, ...).
  Statement& bindInteger(int index, std::int64_t value);
  Statement& bindReal(int index, double value);
  Statement& bindText(int index, std::string_view value);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  // Runs the statement to its next row: true with a row to read, false once it is done.
  // Throws SqliteError.
  bool step();
  // Runs a statement that gives no rows to its end. Throws SqliteError.
  void run();
  // Makes the statement ready to run again, its parameters cleared.
  void reset();

  // The column of the current row, when it holds a value of that type.
  std::optional<std::int64_t> integerAt(int column) const;
  std::optional<double> realAt(int column) const;
  std::optional<std::string> textAt(int column) const;
  std::optional<std::string> blobAt(int column) const;
  bool isNullAt(int column) const;

 private:
  void check(int code, const char* what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace NorvaneSqlite
