// Tree: the origin as the protocol sees it. It keeps the snapshot of the last scan and the
// change journal, and rescans the origin when a request needs the current state and the origin
// may have changed; each rescan records what changed in the journal.
//
// With a StateStore the journal and the snapshot outlive the daemon. At start the tree scans the
// origin, compares it with the stored snapshot and journals every difference before it serves,
// so an anchor given before a restart stays valid and the changes made while the daemon was
// down are reported. Later changes are written behind, in batches (a transaction once
// kBatchRecords records wait or the oldest has waited kBatchDelay, checked whenever a request
// comes), and always, durably, before an anchor is handed out: an anchor a client holds is
// never ahead of the disk. What a crash loses of the unwritten batch, the next start's scan
// finds again, since the stored snapshot is always the state at the stored journal's end.
//
// A store that cannot be read or written (a read-only or full disk, a lost file that cannot be
// made again) never fails a request: the tree logs it once and goes on from its current state
// in memory only, as a new instance, so every anchor given before expires. What the store holds
// is still a consistent state, which the next start goes on from if it can. Unless another
// daemon holds the state now (StateTakenOver), the tree tries the store again when a request
// comes after kStoreRetry (then twice as long after each failure, up to kStoreRetryLongest):
// once it can be written, the instance in memory is written there whole (its journal and
// snapshot) and kept there from then on, so that the anchors given meanwhile outlive the daemon
// too.
//
// A scan is not atomic: a folder moved while it runs may be missed, or read as empty. When the
// watch tells that names moved while a scan ran and the scan lacks items the tree holds, the
// tree scans again, a few times at most; if the last scan may still have missed items, the tree
// keeps what it lacks as it was, and scans again at the next request. Only a scan during which
// no name moved tells an item is gone, so an item that is there is never journaled deleted.
// Likewise the contents of a folder that could not be read for want of descriptors or memory
// are kept as they were until a later scan reads it.
//
// Thread-safe: a mutex guards the snapshot, the journal, the watch and the store, so concurrent
// requests see one consistent state, and at most one scan runs at a time. Snapshots handed out
// stay valid while their holder keeps them.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "change_journal.h"
#include "change_watch.h"
#include "origin.h"
#include "snapshot.h"
#include "state_store.h"

namespace NorvaneDaemon {

class Tree {
 public:
  static constexpr std::size_t kBatchRecords = 1024;
  static constexpr std::chrono::milliseconds kBatchDelay{500};
  // Scans of one refresh, at most, while names move as they run.
  static constexpr int kScanTries = 3;
  // How long after a store's failure it is tried again, at first and at most.
  static constexpr std::chrono::seconds kStoreRetry{30};
  static constexpr std::chrono::seconds kStoreRetryLongest{600};

  // Scans the origin once: the journal of `instance` starts empty at that state, in memory only.
  Tree(Origin origin, std::string instance, std::size_t journalCapacity);
  // Scans the origin and goes on from what `store` holds, or starts a new instance in it; in
  // memory only when the store cannot be used.
  // REQUIRES: `store` outlives the tree.
  Tree(Origin origin, StateStore& store, std::size_t journalCapacity);

  // A new instance name: 128 random bits, in hex.
  static std::string newInstance();

  // The origin's current state.
  SnapshotPointer current();

  struct Changes {
    std::vector<Entry> updated;  // as they are now
    std::vector<std::string> deleted;
    std::string anchor;  // the position after these changes
  };
  // The changes since an anchor, from the current state; nothing when the journal does not
  // accept the anchor.
  std::optional<Changes> changesSince(std::string_view anchor);

  // The current anchor, durable while the state is kept in the store.
  std::string anchor();

  // Whether the state is kept in the store: false without one, or since it could not be used.
  bool keepsState();
  // From now on a store that failed is tried again `after` its failure (tests: zero).
  void retryStoreAfter(std::chrono::milliseconds after);

  // At a clean stop: writes what waits, durably, and closes the store, its log folded into the
  // database file. The tree goes on in memory only.
  void closeState();

  // Opens the file of `entry` for reading, walking `snapshot`'s names from the origin. Gives an
  // empty descriptor when that name no longer holds the same regular file.
  UniqueFd openFile(const Snapshot& snapshot, const Entry& entry) const;

 private:
  using Clock = std::chrono::steady_clock;

  void refreshLocked();
  // A snapshot of the origin, and whether it may lack items that are there.
  struct Scan {
    std::shared_ptr<Snapshot> snapshot;
    bool torn = false;
  };
  // Scans the origin, again while the scan may have missed items and lacks some of `before`
  // (if given). Adds to `events` what happened before the scan that is returned began; keeps
  // what happened while it ran for the next refresh.
  Scan scanLocked(const Snapshot* before, ChangeWatch::Changes& events);
  void recordLocked(SnapshotDifference changed);
  // Writes what waits when a batch is due.
  void writeBehindLocked();
  void persistLocked(bool durable);
  void startInstanceLocked();
  // Logs why the store cannot be used and goes on in memory only, as a new instance.
  void dropStoreLocked(const std::string& what, const std::exception& error);
  // Writes the instance in memory whole into the store that failed, when it is time to try it
  // again, and keeps the state there from then on if that works.
  void retryStoreLocked();

  const Origin origin_;
  const std::size_t capacity_;
  StateStore* store_ = nullptr;  // guarded by mutex_; nothing once it cannot be used
  // The store that failed, tried again from failedAt_ + retryAfter_; all guarded by mutex_.
  StateStore* failed_ = nullptr;
  Clock::time_point failedAt_;
  std::chrono::milliseconds retryAfter_ = kStoreRetry;
  std::mutex mutex_;
  ChangeWatch watch_;  // guarded by mutex_
  // What happened while the last scan ran, which it may not hold, and whether it missed folders
  // it could not read: the next refresh scans again. Guarded by mutex_.
  ChangeWatch::Changes carried_;
  SnapshotPointer current_;  // guarded by mutex_
  ChangeJournal journal_;    // guarded by mutex_
  // What the store does not hold yet, all guarded by mutex_: the records from storedNext_ on,
  // the entries of `dirty_`, since `pendingSince_`.
  std::uint64_t storedNext_ = 0;
  std::uint64_t durableNext_ = 0;  // the records below it are on the disk
  std::unordered_set<std::string> dirty_;
  Clock::time_point pendingSince_;
};

}  // namespace NorvaneDaemon
