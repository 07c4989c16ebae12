#include "stored_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace NorvaneDaemon {

using NorvaneSqlite::Database;
using NorvaneSqlite::Statement;

namespace {

bool isInstanceName(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

template <class T>
T need(std::optional<T> value, const char* what) {
  if (!value) throw UntrustedState(std::string("a mistyped ") + what);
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
    throw UntrustedState("an entry that cannot be: " + entry.id);
  }
  entry.isFile = isFile == 1;
  return entry;
}

// Every entry's folder is a folder of the snapshot, and the root is there.
void checkTree(const Snapshot& snapshot) {
  const Entry* root = snapshot.find(kRootID);
  if (root == nullptr || root->isFile || root->parent != kRootID) throw UntrustedState("no root");
  for (const auto& [id, entry] : snapshot.entries) {
    const Entry* folder = snapshot.find(entry.parent);
    if (folder == nullptr || folder->isFile)
      throw UntrustedState("an entry without its folder: " + id);
  }
}

}  // namespace

StoredState readStoredState(Database& db, OriginIdentity wanted, std::size_t capacity) {
  StoredState state;
  Statement row = db.prepare(
      "SELECT instance, origin_device, origin_inode, next, floor FROM state WHERE one = 1");
  if (!row.step()) throw UntrustedState("no instance");
  state.instance = need(row.textAt(0), "instance");
  OriginIdentity origin{static_cast<std::uint64_t>(need(row.integerAt(1), "origin")),
                        static_cast<std::uint64_t>(need(row.integerAt(2), "origin"))};
  std::int64_t next = need(row.integerAt(3), "position");
  std::int64_t floor = need(row.integerAt(4), "position");
  if (!isInstanceName(state.instance)) throw UntrustedState("an instance name that cannot be");
  if (origin != wanted) throw UntrustedState("the database of another origin");
  if (floor < 0 || next < floor) throw UntrustedState("positions that cannot be");
  state.next = static_cast<std::uint64_t>(next);

  // The last records, each position once, up to next - 1 and none past it.
  std::int64_t first = std::max<std::int64_t>(floor, next - static_cast<std::int64_t>(capacity));
  Statement records = db.prepare(
      "SELECT position, item, deleted FROM journal WHERE position >= ? ORDER BY position");
  records.bindInteger(1, first);
  for (std::int64_t expected = first; records.step(); ++expected) {
    std::int64_t deleted = need(records.integerAt(2), "change");
    if (need(records.integerAt(0), "position") != expected || expected >= next ||
        (deleted != 0 && deleted != 1)) {
      throw UntrustedState("a journal that cannot be");
    }
    std::string item = need(records.textAt(1), "item");
    if (item.empty()) throw UntrustedState("a record of no item");
    state.records.push_back({std::move(item), deleted ? Change::deleted : Change::updated});
  }
  if (state.records.size() != static_cast<std::size_t>(next - first)) {
    throw UntrustedState("records missing from the journal");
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
  return state;
}

}  // namespace NorvaneDaemon
