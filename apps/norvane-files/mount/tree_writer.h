// Writes the mount's tree changes to its store on a thread of its own, in the order they were
// made, so that no FUSE request waits for the disk: memory answers it, and the store follows.
// The changes queued within a tenth of a second of each other, or while a transaction is under
// way, go together into one transaction, so that a burst of changes costs few commits and is
// answered before it is written; a caller waiting for its change to be written has it written
// at once.
//
// A write that fails (a full disk, a damaged file) leaves the store behind memory for good: the
// writer writes nothing more in this run, so the store keeps the tree of its last transaction,
// with the anchor that tree is current at, from which the next start asks for the changes.
//
// Thread-safe. Its mutex is taken last: callers may hold theirs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "mount/tree_change.h"
#include "mount/tree_store.h"

namespace NorvaneFiles::mount {

class TreeWriter {
 public:
  // `store` must outlive the writer.
  explicit TreeWriter(TreeStore& store);
  // Writes what is queued, then ends.
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Queues the change; gives its number (they count from 1).
  std::uint64_t enqueue(TreeChange change);
  // The number of the last change queued (0: none yet).
  std::uint64_t lastQueued() const;
  // Returns once change `number` and those before it are written, or the writer failed; true
  // when they were written.
  bool waitWritten(std::uint64_t number);
  // Whether a write failed: the store no longer follows memory.
  bool failed() const;

 private:
  void run();

  TreeStore& store_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TreeChange> queue_;  // guarded by mutex_
  std::uint64_t queued_ = 0;      // guarded by mutex_
  std::uint64_t written_ = 0;     // guarded by mutex_
  bool failed_ = false;           // guarded by mutex_
  int waiting_ = 0;               // callers in waitWritten; guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
