#include "tree.h"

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

void Tree::refreshLocked() {
  if (current_ && !watch_.takeChanges()) return;
  auto next =
      std::make_shared<Snapshot>(origin_.scan([this](int folder) { watch_.watch(folder); }));
  watch_.endScan();
  if (current_) {
    SnapshotDifference changed = difference(*current_, *next);
    for (std::string& id : changed.updated) journal_.record(std::move(id), Change::updated);
    for (std::string& id : changed.deleted) journal_.record(std::move(id), Change::deleted);
  }
  current_ = std::move(next);
}

}  // namespace NorvaneDaemon
