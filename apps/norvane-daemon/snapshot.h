// Snapshot: what the origin held at one scan. Every served file and folder is an Entry, keyed
// by its item id ("root" for the origin itself, the inode number in decimal for the rest), so an
// id stays the same when its item is renamed or moved within the origin.
//
// A snapshot is immutable once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/protocol.h"
#include "platform/json.h"

namespace NorvaneDaemon {

namespace json = boost::json;

using NorvaneFiles::Protocol::kRootID;

struct Entry {
  std::string id;
  std::string parent;  // "root" for items at the top, and for the root itself
  std::string name;
  bool isFile = false;
  std::int64_t size = 0;           // files only
  double created = 0;              // seconds since 1970: birth time, else modification time
  std::int64_t modifiedNanos = 0;  // modification time, for telling versions apart
  std::int64_t changedNanos = 0;   // change time: a write with the old times put back moves it
  std::uint64_t inode = 0;

  // Whether the two are the same version of one item: the same place, name and kind, and for a
  // file the same size, modification and change times. What a client sees may be the same even
  // when they differ (a file rewritten with the same bytes); a change is reported all the same.
  bool sameItemAs(const Entry& other) const;
};

// What tells two versions of an item apart (see Entry::sameItemAs), wherever they are kept.
struct ItemVersion {
  std::string_view parent;
  std::string_view name;
  bool isFile = false;
  double created = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanos = 0;
  std::int64_t changedNanos = 0;

  static ItemVersion of(const Entry& entry);
  bool operator==(const ItemVersion& other) const;
};

// The item object of the protocol: {"id", "parent", "name", "size" (files only), "created"}.
json::object itemObject(const Entry& entry);

struct Snapshot {
  Snapshot() = default;
  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(Snapshot&&) = default;
  // A copy's `walk` would point into the original.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::unordered_map<std::string, Entry> entries;  // the root included
  // Each folder's children ids, in name order.
  std::unordered_map<std::string, std::vector<std::string>> children;
  // Every entry but the root in the order forEachFromTheRoot() gives them, when the scan that
  // made the snapshot recorded it (it points into `entries`); empty otherwise.
  std::vector<const Entry*> walk;
  // The folders whose entries the scan could not read for a passing reason (no descriptor or no
  // memory to be had): what they hold is not known, and is not in the snapshot.
  std::vector<std::string> unread;

  const Entry* find(const std::string& id) const;
  // The names leading from the origin to the entry ("" for the root): nothing when a parent is
  // missing.
  std::vector<std::string> namesFromRoot(const Entry& entry) const;
};

using SnapshotPointer = std::shared_ptr<const Snapshot>;

// Calls `visit` with every entry of `snapshot` but the root, each folder before what it holds:
// depth first, a folder's children in name order, the last folder among them walked first.
// Follows `walk` where the scan recorded it.
void forEachFromTheRoot(const Snapshot& snapshot, const std::function<void(const Entry&)>& visit);

// What changed from `before` to `after`: ids of items that appeared or changed (a folder before
// what it holds), and ids that disappeared.
struct SnapshotDifference {
  std::vector<std::string> updated;
  std::vector<std::string> deleted;
};
SnapshotDifference difference(const Snapshot& before, const Snapshot& after);

// Puts entries of an earlier state that `after` lacks (`missing`, a folder before what it holds
// where the order is known) back into `after` as they were: those that `keep` accepts, and
// everything in a folder put back, since what such a folder holds was not seen. An entry goes
// back only into a folder that `after` has, under its earlier name even where `after` has
// another item of that name there. Drops `after`'s walk when it puts any back. Gives how many
// it put back.
std::size_t putBack(Snapshot& after, std::vector<Entry> missing,
                    const std::function<bool(const Entry&)>& keep);

}  // namespace NorvaneDaemon
