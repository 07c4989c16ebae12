/*
 * Loads a state database into memory, giving up with an exception at the first thing that does not
 * fit, and compares the entries it held with a newer snapshot. The state row is read first,
 * because its positions decide which journal records are asked for and how many there must be.
 * Entries then pass through StoredEntries in a fixed order: rows are added, index() sorts them by
 * inode, and only then can root() and find() answer, on which both checkTree() and difference()
 * rely. The state is returned only after the last check, so a caller never gets half of one.
 */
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

// One to 64 lowercase hexadecimal digits; "3fa0" passes, "3FA0" and an empty name do not.
bool isInstanceName(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

template <class T>
T need(std::optional<T> value, const char* what) {
  if (!value) throw UntrustedState(std::string("a mistyped ") + what);
  return std::move(*value);
}

// Adds the entry of `row` to `stored`, once it is one the daemon could have written.
void readEntry(const Statement& row, StoredEntries& stored) {
  std::string id = need(row.textAt(0), "id");
  std::string parent = need(row.textAt(1), "parent");
  std::string name = need(row.textAt(2), "name");
  Entry facts;
  std::int64_t isFile = need(row.integerAt(3), "kind");
  facts.size = need(row.integerAt(4), "size");
  facts.modifiedNanos = need(row.integerAt(5), "modification time");
  facts.changedNanos = need(row.integerAt(6), "change time");
  facts.created = need(row.realAt(7), "birth time");
  // The column is a signed 64-bit integer, so an inode above the signed range is held as a
  // negative number and the cast restores it: -1 becomes 18446744073709551615.
  facts.inode = static_cast<std::uint64_t>(need(row.integerAt(8), "inode"));
  // The id must be exactly what idAt() will build later, because the row keeps only the inode and
  // a root flag. With inode 7, "7" passes while "8" and "007" are refused.
  if ((isFile != 0 && isFile != 1) || facts.size < 0 || id.empty() ||
      (id != kRootID && id != std::to_string(facts.inode))) {
    throw UntrustedState("an entry that cannot be: " + id);
  }
  facts.isFile = isFile == 1;
  stored.add(id, parent, name, facts);
}

// Every entry's folder is a folder of the table, and the root is there.
void checkTree(const StoredEntries& stored) {
  std::optional<std::size_t> root = stored.root();
  // The root is stored as its own parent, which also lets it pass the loop below like any other
  // entry.
  if (!root || !stored.isFolderAt(*root) || stored.parentAt(*root) != kRootID) {
    throw UntrustedState("no root");
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    std::optional<std::size_t> folder = stored.find(stored.parentAt(i));
    if (!folder || !stored.isFolderAt(*folder)) {
      throw UntrustedState("an entry without its folder: " + stored.idAt(i));
    }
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
  // Rows come in position order and are counted along, so a gap shows at once: after 950 a row 952
  // meets an expected 951 and is refused.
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
  // The loop sees only rows that exist, so records lost at the end show only in the count: 950 to
  // 997 are 48 records where next 1000 calls for 50. When next equals floor, none are expected.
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
  while (entries.step()) readEntry(entries, state.snapshot);
  // Has to come before checkTree(), which looks up the root and each parent through the index.
  state.snapshot.index();
  checkTree(state.snapshot);
  return state;
}

void StoredEntries::add(std::string_view id, std::string_view parent, std::string_view name,
                        const Entry& facts) {
  // The id itself is not kept, only whether it is the root's; idAt() makes the text again from the
  // inode.
  Row row;
  row.inode = facts.inode;
  row.size = facts.size;
  row.modifiedNanos = facts.modifiedNanos;
  row.changedNanos = facts.changedNanos;
  row.created = facts.created;
  row.parent = keep(parent);
  row.name = keep(name);
  row.isFile = facts.isFile;
  row.isRoot = id == kRootID;
  rows_.push_back(row);
}

void StoredEntries::reserve(std::size_t entries) {
  // A name and a parent's id take about 24 bytes.
  rows_.reserve(entries);
  texts_.reserve(entries * 24);
}

StoredEntries::Text StoredEntries::keep(std::string_view text) {
  // Offsets and lengths are 32 bits wide, so this bound is what keeps the casts below from cutting
  // a value short. Offsets also stay right when texts_ grows and moves, which pointers would not.
  if (texts_.size() + text.size() > UINT32_MAX) throw UntrustedState("names too long");
  Text kept{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(text.size())};
  texts_.append(text);
  return kept;
}

void StoredEntries::index() {
  // Keeps each row's index within the 32 bits that byInode_ has for it.
  if (rows_.size() > UINT32_MAX) throw UntrustedState("too many entries");
  byInode_.clear();
  byInode_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].isRoot) {
      if (root_) throw UntrustedState("two roots");
      root_ = i;
    } else {
      byInode_.emplace_back(rows_[i].inode, static_cast<std::uint32_t>(i));
    }
  }
  std::sort(byInode_.begin(), byInode_.end());
  // Sorting has put equal inodes side by side, so comparing neighbours finds every duplicate.
  auto twice = std::adjacent_find(byInode_.begin(), byInode_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  if (twice != byInode_.end()) throw UntrustedState("two entries of one inode");
}

std::optional<std::size_t> StoredEntries::root() const { return root_; }

std::optional<std::size_t> StoredEntries::find(std::uint64_t inode) const {
  // Index 0 makes the key the smallest pair of that inode. With (5, 2) and (9, 0) stored, inode 5
  // lands on (5, 2); inode 6 lands on (9, 0), which the next line turns down.
  auto found = std::lower_bound(byInode_.begin(), byInode_.end(),
                                std::pair<std::uint64_t, std::uint32_t>(inode, 0));
  if (found == byInode_.end() || found->first != inode) return std::nullopt;
  return found->second;
}

std::optional<std::size_t> StoredEntries::find(std::string_view id) const {
  // The root is reachable only by this id, as its inode is not in byInode_.
  if (id == kRootID) return root();
  std::uint64_t inode = 0;
  auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), inode);
  // Only the decimal text of the inode: from_chars would also take "007" for 7.
  if (error != std::errc() || end != id.data() + id.size() || id != std::to_string(inode)) {
    return std::nullopt;
  }
  return find(inode);
}

std::string StoredEntries::idAt(std::size_t index) const {
  return rows_[index].isRoot ? std::string(kRootID) : std::to_string(rows_[index].inode);
}

ItemVersion StoredEntries::versionAt(std::size_t index) const {
  const Row& row = rows_[index];
  return {text(row.parent), text(row.name),    row.isFile,      row.created,
          row.size,         row.modifiedNanos, row.changedNanos};
}

Entry StoredEntries::entryAt(std::size_t index) const {
  const Row& row = rows_[index];
  Entry entry;
  entry.id = idAt(index);
  entry.parent = text(row.parent);
  entry.name = text(row.name);
  entry.isFile = row.isFile;
  entry.size = row.size;
  entry.created = row.created;
  entry.modifiedNanos = row.modifiedNanos;
  entry.changedNanos = row.changedNanos;
  entry.inode = row.inode;
  return entry;
}

// Entries are matched by inode, so a renamed or moved one counts as updated, not as deleted and
// added. If 5 and 7 were stored and now 7 has a new name and 9 is new, updated gets 7 and 9, and
// deleted gets 5.
SnapshotDifference difference(const StoredEntries& before, const Snapshot& after) {
  SnapshotDifference result;
  std::vector<bool> found(before.size());
  forEachFromTheRoot(after, [&](const Entry& now) {
    std::optional<std::size_t> then = before.find(now.inode);
    if (then) found[*then] = true;
    if (!then || !(before.versionAt(*then) == ItemVersion::of(now))) {
      result.updated.push_back(now.id);
    }
  });
  // The root is compared apart, since the lookup by inode above cannot find it. Without its mark
  // in `found` it would be listed as deleted.
  std::optional<std::size_t> rootThen = before.root();
  const Entry* rootNow = after.find(kRootID);
  if (rootThen && rootNow) {
    found[*rootThen] = true;
    if (!(before.versionAt(*rootThen) == ItemVersion::of(*rootNow))) {
      result.updated.push_back(kRootID);
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) result.deleted.push_back(before.idAt(i));
  }
  // Sorted, as difference() of two snapshots gives them.
  std::sort(result.deleted.begin(), result.deleted.end());
  return result;
}

}  // namespace NorvaneDaemon
