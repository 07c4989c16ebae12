#include "stored_state.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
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

// Every entry's folder is a folder of the table, and the root is there.
void checkTree(const StoredEntries& stored) {
  const Entry* root = stored.root();
  if (root == nullptr || root->isFile || root->parent != kRootID) throw UntrustedState("no root");
  for (const Entry& entry : stored.entries()) {
    const Entry* folder = stored.find(entry.parent);
    if (folder == nullptr || folder->isFile)
      throw UntrustedState("an entry without its folder: " + entry.id);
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
    state.snapshot.reserve(static_cast<std::size_t>(count.integerAt(0).value_or(0)));
  }
  Statement entries = db.prepare(
      "SELECT id, parent, name, is_file, size, modified_ns, changed_ns, created, inode "
      "FROM entries");
  while (entries.step()) state.snapshot.add(readEntry(entries));
  state.snapshot.index();
  checkTree(state.snapshot);
  return state;
}

void StoredEntries::index() {
  byInode_.clear();
  byInode_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == kRootID) {
      if (root_ != SIZE_MAX) throw UntrustedState("two roots");
      root_ = i;
    } else {
      byInode_.emplace_back(entries_[i].inode, static_cast<std::uint32_t>(i));
    }
  }
  std::sort(byInode_.begin(), byInode_.end());
  auto twice = std::adjacent_find(byInode_.begin(), byInode_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != byInode_.end()) throw UntrustedState("two entries of one inode");
}

const Entry* StoredEntries::root() const { return root_ == SIZE_MAX ? nullptr : &entries_[root_]; }

const Entry* StoredEntries::find(std::uint64_t inode) const {
  auto found = std::lower_bound(byInode_.begin(), byInode_.end(),
                                std::pair<std::uint64_t, std::uint32_t>(inode, 0));
  if (found == byInode_.end() || found->first != inode) return nullptr;
  return &entries_[found->second];
}

const Entry* StoredEntries::find(std::string_view id) const {
  if (id == kRootID) return root();
  std::uint64_t inode = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), inode);
  if (error != std::errc() || end != id.data() + id.size()) return nullptr;
  const Entry* entry = find(inode);
  return entry && entry->id == id ? entry : nullptr;
}

SnapshotDifference difference(const StoredEntries& before, const Snapshot& after) {
  SnapshotDifference result;
  std::vector<bool> found(before.size());
  const Entry* const first = before.entries().data();
  forEachFromTheRoot(after, [&](const Entry& now) {
    const Entry* then = before.find(now.inode);
    if (then && then->id != now.id) then = nullptr;
    if (then) found[static_cast<std::size_t>(then - first)] = true;
    if (then == nullptr || !then->sameItemAs(now)) result.updated.push_back(now.id);
  });
  const Entry* rootThen = before.root();
  const Entry* rootNow = after.find(kRootID);
  if (rootThen && rootNow) {
    found[static_cast<std::size_t>(rootThen - first)] = true;
    if (!rootThen->sameItemAs(*rootNow)) result.updated.push_back(kRootID);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) result.deleted.push_back(before.entries()[i].id);
  }
  // Sorted, as difference() of two snapshots gives them.
  std::sort(result.deleted.begin(), result.deleted.end());
  return result;
}

}  // namespace NorvaneDaemon
