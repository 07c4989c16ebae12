/*
 * Walks snapshots of the origin, compares them and merges earlier entries into a newer one.
 * ItemVersion decides whether two entries are the same version; difference() applies it to the
 * entries of the newer snapshot and finds deletions as ids that only the older one has. The walk
 * from the root gives the reports their order. All of this relies on `entries` and `children`
 * agreeing: an id listed as a child must have an entry, or at() throws.
 */
#include "snapshot.h"

#include <algorithm>
#include <unordered_set>

namespace NorvaneDaemon {

namespace Key = NorvaneFiles::Protocol::Key;

bool Entry::sameItemAs(const Entry& other) const {
  return ItemVersion::of(*this) == ItemVersion::of(other);
}

ItemVersion ItemVersion::of(const Entry& entry) {
  return {entry.parent, entry.name,          entry.isFile,      entry.created,
          entry.size,   entry.modifiedNanos, entry.changedNanos};
}

bool ItemVersion::operator==(const ItemVersion& other) const {
  if (parent != other.parent || name != other.name || isFile != other.isFile ||
      created != other.created) {
    return false;
  }
  // A folder's own modification time moves with every entry added or removed inside it, which
  // the folder's children report themselves.
  return !isFile || (size == other.size && modifiedNanos == other.modifiedNanos &&
                     changedNanos == other.changedNanos);
}

json::object itemObject(const Entry& entry) {
  json::object object{{Key::kId, entry.id}, {Key::kParent, entry.parent}, {Key::kName, entry.name}};
  if (entry.isFile) object[Key::kSize] = entry.size;
  object[Key::kCreated] = entry.created;
  return object;
}

const Entry* Snapshot::find(const std::string& id) const {
  auto found = entries.find(id);
  return found == entries.end() ? nullptr : &found->second;
}

std::vector<std::string> Snapshot::namesFromRoot(const Entry& entry) const {
  std::vector<std::string> names;
  const Entry* current = &entry;
  // The root names itself as its parent, so the climb has to stop on its id. For c in a/b the
  // names are gathered as c, b, a and then reversed.
  while (current->id != kRootID) {
    names.push_back(current->name);
    current = find(current->parent);
    // A chain longer than the snapshot means a cycle, which a consistent scan never makes.
    if (current == nullptr || names.size() > entries.size()) return {};
  }
  std::reverse(names.begin(), names.end());
  return names;
}

void forEachFromTheRoot(const Snapshot& snapshot, const std::function<void(const Entry&)>& visit) {
  if (!snapshot.walk.empty()) {
    for (const Entry* entry : snapshot.walk) visit(*entry);
    return;
  }
  // Holds the child lists still to be visited, taken from the back. With a folder a, a file b and
  // a folder c at the top, the order is a, b, c, then what c holds, then what a holds.
  std::vector<const std::vector<std::string>*> pending;
  auto push = [&](const std::string& folder) {
    auto children = snapshot.children.find(folder);
    if (children != snapshot.children.end()) pending.push_back(&children->second);
  };
  push(kRootID);
  while (!pending.empty()) {
    const std::vector<std::string>& children = *pending.back();
    pending.pop_back();
    for (const std::string& id : children) {
      const Entry& entry = snapshot.entries.at(id);
      visit(entry);
      if (!entry.isFile) push(id);
    }
  }
}

SnapshotDifference difference(const Snapshot& before, const Snapshot& after) {
  SnapshotDifference result;
  forEachFromTheRoot(after, [&](const Entry& now) {
    const Entry* then = before.find(now.id);
    if (then == nullptr || !then->sameItemAs(now)) result.updated.push_back(now.id);
  });
  // The walk leaves the root out, so it is compared here and comes last. A root missing on either
  // side is not reported as updated.
  const Entry* rootThen = before.find(kRootID);
  const Entry* rootNow = after.find(kRootID);
  if (rootThen && rootNow && !rootThen->sameItemAs(*rootNow)) result.updated.push_back(kRootID);

  for (const auto& [id, entry] : before.entries) {
    if (!after.entries.contains(id)) result.deleted.push_back(id);
  }
  // Sorted, so that the report does not depend on hashing.
  std::sort(result.deleted.begin(), result.deleted.end());
  return result;
}

std::size_t putBack(Snapshot& after, std::vector<Entry> missing,
                    const std::function<bool(const Entry&)>& keep) {
  std::unordered_set<std::string> putBackIds;
  // An entry whose folder is not there yet waits for a later pass, in case the folder is put
  // back; every pass decides at least one entry or ends.
  for (bool progress = true; progress && !missing.empty();) {
    progress = false;
    // Take x in folder d, listed before d itself: the first pass makes x wait and puts d back, the
    // second puts x back without asking `keep`. Had d been turned down, the second pass would make
    // no progress and x would be dropped.
    std::vector<Entry> waiting;
    for (Entry& entry : missing) {
      auto parent = after.entries.find(entry.parent);
      if (parent == after.entries.end()) {
        waiting.push_back(std::move(entry));
        continue;
      }
      progress = true;
      // An id that `after` already has was seen by the newer scan, perhaps in another folder, and
      // that entry wins.
      if (parent->second.isFile || after.entries.contains(entry.id)) continue;
      if (!putBackIds.contains(entry.parent) && !keep(entry)) continue;
      std::vector<std::string>& siblings = after.children[entry.parent];
      // The list stays in name order, and an entry goes behind siblings of the same name. The
      // comparison looks names up by id, so the siblings must already be in `entries`.
      auto at = std::upper_bound(siblings.begin(), siblings.end(), entry.name,
                                 [&after](const std::string& name, const std::string& id) {
                                   return name < after.entries.at(id).name;
                                 });
      siblings.insert(at, entry.id);
      if (!entry.isFile) after.children.try_emplace(entry.id);
      putBackIds.insert(entry.id);
      // The key is copied first, because moving the entry into the map takes its id along.
      std::string id = entry.id;
      after.entries.emplace(std::move(id), std::move(entry));
    }
    missing = std::move(waiting);
  }
  // The recorded walk lacks the new entries; once it is empty, forEachFromTheRoot() goes by
  // `children` instead.
  if (!putBackIds.empty()) after.walk.clear();
  return putBackIds.size();
}

}  // namespace NorvaneDaemon
