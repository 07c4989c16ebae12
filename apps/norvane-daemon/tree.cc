#include "tree.h"

#include <algorithm>

namespace NorvaneDaemon {

Tree::Tree(Origin origin, std::string instance, std::size_t journalCapacity)
    : origin_(std::move(origin)), journal_(std::move(instance), journalCapacity) {
  std::lock_guard lock(mutex_);
  refreshLocked();
}

SnapshotPointer Tree::current() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return current_;
}

std::optional<Tree::Changes> Tree::changesSince(std::string_view anchor) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto records = journal_.since(anchor);
  if (!records) return std::nullopt;
  Changes changes;
  for (const ChangeRecord& record : *records) {
    // A record tells which items to report; what they are is read from the current state.
    const Entry* entry = current_->find(record.id);
    if (entry && record.change == Change::updated) {
      changes.updated.push_back(*entry);
    } else if (!entry) {
      changes.deleted.push_back(record.id);
    }
  }
  changes.anchor = journal_.anchor();
  return changes;
}

std::string Tree::anchor() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  return journal_.anchor();
}

UniqueFd Tree::openFile(const Snapshot& snapshot, const Entry& entry) const {
  return origin_.openFile(snapshot, entry);
}

namespace {

// The file that `written` names, if `snapshot` has one.
const Entry* writtenEntry(const Snapshot& snapshot, const ChangeWatch::Written& written) {
  const Entry& root = snapshot.entries.at(kRootID);
  std::string folder = written.folder == root.inode ? kRootID : std::to_string(written.folder);
  auto children = snapshot.children.find(folder);
  if (children == snapshot.children.end()) return nullptr;
  for (const std::string& id : children->second) {
    const Entry& entry = snapshot.entries.at(id);
    if (entry.isFile && entry.name == written.name) return &entry;
  }
  return nullptr;
}

}  // namespace

void Tree::refreshLocked() {
  ChangeWatch::Changes events;
  if (current_) {
    events = watch_.takeChanges();
    if (!events.any) return;
  }
  auto next =
      std::make_shared<Snapshot>(origin_.scan([this](int folder) { watch_.watch(folder); }));
  watch_.endScan();
  if (current_) {
    SnapshotDifference changed = difference(*current_, *next);
    // A file written to changed, whatever its size and times say.
    for (const ChangeWatch::Written& written : events.written) {
      const Entry* entry = writtenEntry(*next, written);
      if (entry && std::find(changed.updated.begin(), changed.updated.end(), entry->id) ==
                       changed.updated.end()) {
        changed.updated.push_back(entry->id);
      }
    }
    for (std::string& id : changed.updated) journal_.record(std::move(id), Change::updated);
    for (std::string& id : changed.deleted) journal_.record(std::move(id), Change::deleted);
  }
  current_ = std::move(next);
}

}  // namespace NorvaneDaemon
