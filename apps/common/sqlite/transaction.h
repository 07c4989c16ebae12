// Transaction: a scope guard for one write transaction. It begins at construction (BEGIN
// IMMEDIATE: the write lock is taken at once, so a commit never fails for a lock taken in
// between) and rolls back when it goes, unless commit() was called. So a function that fails
// half-way through its writes, by any exception, leaves the database as it was.
//
// Used by the thread that uses its database; transactions do not nest.
#pragma once

#include "sqlite/database.h"

namespace NorvaneSqlite {

class Transaction {
 public:
  // Throws SqliteError.
  explicit Transaction(Database& database);
  ~Transaction();  // rolls back unless committed; never throws
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Throws SqliteError; the transaction is then rolled back when the object goes.
  void commit();

 private:
  Database& database_;
  bool open_ = true;
};

}  // namespace NorvaneSqlite
