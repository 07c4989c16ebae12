// StoredState: what a state database holds, read back as untrusted input: every row is checked
// for what the daemon would have written (types, a journal without gaps that ends where the
// state says, entries whose folders are there), and anything else is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "change_journal.h"
#include "origin.h"
#include "snapshot.h"
#include "sqlite/database.h"

namespace NorvaneDaemon {

struct StoredState {
  std::string instance;
  std::uint64_t next = 0;             // the position the next record takes
  std::vector<ChangeRecord> records;  // the positions next - records.size() .. next - 1
  Snapshot snapshot;                  // its entries only, without the children lists
};

// What was read does not hold what this daemon writes.
class UntrustedState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the instance, at most the last `capacity` journal records and every entry of a
// database of the daemon's schema. Throws UntrustedState, or NorvaneSqlite::SqliteError when
// the file cannot be read.
StoredState readStoredState(NorvaneSqlite::Database& db, OriginIdentity origin,
                            std::size_t capacity);

}  // namespace NorvaneDaemon
