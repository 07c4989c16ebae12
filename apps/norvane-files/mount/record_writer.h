// Makes the bytes the content cache took in durable, off the readers' path: on a worker, the
// item's data file is synced (a staging file taken whole is then renamed to the data file's
// name), and only then is the record of the bytes present written, so that a record never names
// bytes that are not on the disk. The bytes are served from the page cache meanwhile.
//
// A write whose item was dropped meanwhile (its generation moved on), or whose data file was
// replaced by another staging file taken whole (that one's write records it), writes nothing.
// A write that fails leaves the bytes served for this run; the next run fetches them again.
//
// Locks (cache_locks.h): the disk mutex is taken before the state mutex, never after, and nothing
// is called out while the state mutex is held. queue() and pending() require the state mutex.
// write() is called holding no lock and takes none; its worker takes the state mutex to read what
// to write, syncs holding no lock, then takes the disk mutex and, under it, the state mutex
// briefly to check that the item is still as read, and keeps the disk mutex while it renames and
// writes the record, so that no drop or load of the item comes in between.
#pragma once

#include <memory>

#include "mount/cache_locks.h"
#include "mount/cached_item.h"
#include "mount/content_store.h"
#include "mount/known_items.h"
#include "platform/file_sync.h"
#include "platform/worker_pool.h"

namespace NorvaneFiles::mount {

class RecordWriter {
 public:
  // Every argument must outlive the writer and the writes it started.
  RecordWriter(ContentStore& store, FileSync& sync, CacheLocks& locks, KnownItems& items,
               WorkerPool& workers)
      : store_(store), sync_(sync), locks_(locks), items_(items), workers_(workers) {}

  // Counts a write of the item's record as pending, before write() starts it. REQUIRES: state
  // lock.
  void queue(CachedItem& item);
  // Starts the write counted by queue() on a worker. When it is done the item counts it no more
  // (and may be let go) and, once no write is pending, `idle` is notified.
  void write(std::shared_ptr<CachedItem> item);
  // Writes queued and not yet done. REQUIRES: state lock.
  int pending() const { return pending_; }

 private:
  // Syncs the item's data, then writes the record of what is present.
  void persist(const std::shared_ptr<CachedItem>& item);

  ContentStore& store_;
  FileSync& sync_;
  CacheLocks& locks_;
  KnownItems& items_;  // used under locks_.state
  WorkerPool& workers_;
  int pending_ = 0;  // guarded by locks_.state
};

}  // namespace NorvaneFiles::mount
