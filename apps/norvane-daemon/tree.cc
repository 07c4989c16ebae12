#include "tree.h"

#include <algorithm>
#include <future>
#include <unordered_set>
#include <utility>

#include "daemon_log.h"
#include "random_text.h"

namespace NorvaneDaemon {
namespace {

// 128 bits name an instance of the daemon in its anchors.
constexpr std::size_t kInstanceBytes = 16;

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

// The entries of `before` that `after` lacks, a folder before what it holds.
std::vector<Entry> missingFrom(const Snapshot& after, const Snapshot& before) {
  std::vector<Entry> missing;
  forEachFromTheRoot(before, [&](const Entry& entry) {
    if (!after.entries.contains(entry.id)) missing.push_back(entry);
  });
  return missing;
}

std::vector<Entry> missingFrom(const Snapshot& after, const StoredEntries& before) {
  std::vector<Entry> missing;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!after.entries.contains(before.idAt(i))) missing.push_back(before.entryAt(i));
  }
  return missing;
}

bool lacksAny(const Snapshot& after, const Snapshot& before) {
  return std::any_of(before.entries.begin(), before.entries.end(),
                     [&after](const auto& entry) { return !after.entries.contains(entry.first); });
}

// Puts back into `after` the `missing` entries that its scan may have missed rather than found
// gone: all of them when names moved while it ran, else those in folders it could not read.
void keepUnseen(Snapshot& after, std::vector<Entry> missing, bool torn) {
  if (missing.empty() || (!torn && after.unread.empty())) return;
  const std::unordered_set<std::string> unread(after.unread.begin(), after.unread.end());
  putBack(after, std::move(missing),
          [&](const Entry& entry) { return torn || unread.contains(entry.parent); });
}

}  // namespace

Tree::Tree(Origin origin, std::string instance, std::size_t journalCapacity)
    : origin_(std::move(origin)),
      capacity_(journalCapacity),
      journal_(std::move(instance), journalCapacity) {
  std::lock_guard lock(mutex_);
  refreshLocked();
}

Tree::Tree(Origin origin, StateStore& store, std::size_t journalCapacity)
    : origin_(std::move(origin)),
      capacity_(journalCapacity),
      store_(&store),
      journal_("new", journalCapacity) {
  // The stored state is read while the origin is scanned: the one waits on the disk's
  // metadata, the other mostly on the processor.
  std::future<std::optional<StoredState>> loading =
      std::async(std::launch::async, [&store] { return store.load(); });
  std::lock_guard lock(mutex_);
  Scan scan;
  try {
    ChangeWatch::Changes before;
    scan = scanLocked(nullptr, before);
    current_ = scan.snapshot;
  } catch (...) {
    loading.wait();
    throw;
  }
  std::optional<StoredState> stored;
  try {
    stored = loading.get();
    if (!stored) {
      startInstanceLocked();
      daemonLog().info("state {}: new instance {}", store.path().string(), journal_.instance());
      return;
    }
  } catch (const std::exception& error) {
    dropStoreLocked("cannot be used", error);
    return;
  }
  journal_ = ChangeJournal(std::move(stored->instance), capacity_, stored->next,
                           std::move(stored->records));
  storedNext_ = durableNext_ = journal_.next();
  // Whatever happened while the daemon was down, as one rescan would have seen it.
  keepUnseen(*scan.snapshot, missingFrom(*scan.snapshot, stored->snapshot), scan.torn);
  scan.snapshot.reset();
  recordLocked(difference(stored->snapshot, *current_));
  stored.reset();
  std::uint64_t found = journal_.next() - storedNext_;
  persistLocked(true);
  if (!store_) return;
  daemonLog().info("state {}: instance {} goes on at position {}, {} changes made while stopped",
                   store.path().string(), journal_.instance(), journal_.next(), found);
}

std::string Tree::newInstance() { return randomHex(kInstanceBytes); }

SnapshotPointer Tree::current() {
  std::lock_guard lock(mutex_);
  refreshLocked();
  writeBehindLocked();
  return current_;
}

std::optional<Tree::Changes> Tree::changesSince(std::string_view anchor) {
  std::lock_guard lock(mutex_);
  refreshLocked();
  // First: when the store had to start a new instance, the anchor is of the one before.
  persistLocked(true);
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
  persistLocked(true);
  return journal_.anchor();
}

bool Tree::keepsState() {
  std::lock_guard lock(mutex_);
  return store_ != nullptr;
}

void Tree::closeState() {
  std::lock_guard lock(mutex_);
  persistLocked(true);
  failed_ = nullptr;  // not tried again once closed
  if (!store_) return;
  try {
    store_->close();
  } catch (const std::exception& error) {
    // The state is whole all the same, in the database file and its log together.
    daemonLog().error("state {}: {}", store_->path().string(), error.what());
  }
  store_ = nullptr;
}

UniqueFd Tree::openFile(const Snapshot& snapshot, const Entry& entry) const {
  return origin_.openFile(snapshot, entry);
}

void Tree::refreshLocked() {
  ChangeWatch::Changes events = std::exchange(carried_, {});
  if (current_) {
    events.add(watch_.takeChanges());
    if (!events.any) return;
  }
  Scan scan = scanLocked(current_.get(), events);
  std::shared_ptr<Snapshot> next = std::move(scan.snapshot);
  if (current_) {
    keepUnseen(*next, missingFrom(*next, *current_), scan.torn);
    SnapshotDifference changed = difference(*current_, *next);
    // A file written to changed, whatever its size and times say.
    for (const ChangeWatch::Written& written : events.written) {
      const Entry* entry = writtenEntry(*next, written);
      if (entry && std::find(changed.updated.begin(), changed.updated.end(), entry->id) ==
                       changed.updated.end()) {
        changed.updated.push_back(entry->id);
      }
    }
    current_ = std::move(next);
    recordLocked(std::move(changed));
    return;
  }
  current_ = std::move(next);
}

Tree::Scan Tree::scanLocked(const Snapshot* before, ChangeWatch::Changes& events) {
  Scan scan;
  for (int tries = 1;; ++tries) {
    scan.snapshot =
        std::make_shared<Snapshot>(origin_.scan([this](int folder) { watch_.watch(folder); }));
    watch_.endScan();
    ChangeWatch::Changes during = watch_.takeChanges();
    scan.torn = during.reshaped;
    if (scan.torn && before && tries < kScanTries && lacksAny(*scan.snapshot, *before)) {
      events.add(std::move(during));  // the next scan begins after these
      continue;
    }
    carried_.add(std::move(during));
    if (!scan.snapshot->unread.empty()) carried_.any = true;
    return scan;
  }
}

void Tree::recordLocked(SnapshotDifference changed) {
  if (store_ && dirty_.empty() && journal_.next() == storedNext_) pendingSince_ = Clock::now();
  for (std::string& id : changed.updated) {
    if (store_) dirty_.insert(id);
    journal_.record(std::move(id), Change::updated);
  }
  for (std::string& id : changed.deleted) {
    if (store_) dirty_.insert(id);
    journal_.record(std::move(id), Change::deleted);
  }
}

void Tree::writeBehindLocked() {
  if (!store_) return retryStoreLocked();
  if (dirty_.empty() && journal_.next() == storedNext_) return;
  if (journal_.next() - storedNext_ < kBatchRecords && Clock::now() - pendingSince_ < kBatchDelay) {
    return;
  }
  persistLocked(false);
}

void Tree::persistLocked(bool durable) {
  if (!store_) retryStoreLocked();
  if (!store_) return;
  try {
    if (!store_->inPlace()) {
      startInstanceLocked();
      daemonLog().error("state {}: new instance {}; every anchor given before expires",
                        store_->path().string(), journal_.instance());
      return;
    }
  } catch (const std::exception& error) {
    dropStoreLocked("cannot be made again", error);
    return;
  }
  bool pending = !dirty_.empty() || journal_.next() != storedNext_;
  if (!pending && (!durable || durableNext_ == journal_.next())) return;
  StateStore::Batch batch;
  batch.first = std::max(storedNext_, journal_.floor());
  batch.records = journal_.recordsFrom(storedNext_);
  batch.next = journal_.next();
  batch.floor = journal_.floor();
  for (const std::string& id : dirty_) {
    const Entry* entry = current_->find(id);
    if (entry) {
      batch.entries.push_back(entry);
    } else {
      batch.removed.push_back(id);
    }
  }
  try {
    store_->write(batch, durable);
  } catch (const std::exception& error) {
    dropStoreLocked("cannot be written", error);
    return;
  }
  storedNext_ = journal_.next();
  if (durable) durableNext_ = storedNext_;
  dirty_.clear();
}

void Tree::startInstanceLocked() {
  ChangeJournal fresh(randomHex(kInstanceBytes), capacity_);
  store_->startInstance(fresh.instance(), *current_);
  journal_ = std::move(fresh);
  storedNext_ = durableNext_ = 0;
  dirty_.clear();
}

void Tree::dropStoreLocked(const std::string& what, const std::exception& error) {
  const std::string path = store_->path().string();
  try {
    store_->close();
  } catch (const std::exception&) {
    // Whatever the store holds stays as the last write left it.
  }
  // Tried again later, unless another daemon holds it now.
  failed_ = dynamic_cast<const StateTakenOver*>(&error) ? nullptr : store_;
  store_ = nullptr;
  failedAt_ = Clock::now();
  retryAfter_ = std::min<std::chrono::milliseconds>(retryAfter_, kStoreRetry);
  journal_ = ChangeJournal(newInstance(), capacity_);
  storedNext_ = durableNext_ = 0;
  dirty_.clear();
  daemonLog().error(
      "state {} {} ({}): serving from memory only, as new instance {}; every anchor given "
      "before expires, and nothing from now on outlives the daemon",
      path, what, error.what(), journal_.instance());
}

void Tree::retryStoreAfter(std::chrono::milliseconds after) {
  std::lock_guard lock(mutex_);
  retryAfter_ = after;
}

void Tree::retryStoreLocked() {
  if (!failed_ || Clock::now() - failedAt_ < retryAfter_) return;
  try {
    // Opened again as at start: a file that cannot be trusted is set aside, a missing one made.
    failed_->load();
    failed_->startInstance(journal_.instance(), *current_, journal_.next(), journal_.floor(),
                           journal_.recordsFrom(journal_.floor()));
  } catch (const std::exception& error) {
    try {
      failed_->close();
    } catch (const std::exception&) {
      // Closed all the same.
    }
    if (dynamic_cast<const StateTakenOver*>(&error)) {
      failed_ = nullptr;
      return;
    }
    failedAt_ = Clock::now();
    retryAfter_ = std::min<std::chrono::milliseconds>(retryAfter_ * 2, kStoreRetryLongest);
    return;
  }
  store_ = std::exchange(failed_, nullptr);
  storedNext_ = durableNext_ = journal_.next();
  dirty_.clear();
  daemonLog().info("state {} can be written again: instance {} is kept there from position {}",
                   store_->path().string(), journal_.instance(), journal_.next());
}

}  // namespace NorvaneDaemon
