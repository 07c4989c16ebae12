#include "mount/tree_writer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// How long the writer lets changes gather before it writes them.
constexpr std::chrono::milliseconds kBatchWindow{100};

}  // namespace

TreeWriter::TreeWriter(TreeStore& store) : store_(store), thread_([this] { run(); }) {}

TreeWriter::~TreeWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t TreeWriter::enqueue(TreeChange change) {
  std::lock_guard lock(mutex_);
  if (change.empty()) return queued_;
  queue_.push_back(std::move(change));
  changed_.notify_all();
  return ++queued_;
}

std::uint64_t TreeWriter::lastQueued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool TreeWriter::waitWritten(std::uint64_t number) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return written_ >= number || failed_; });
  --waiting_;
  return !failed_;
}

bool TreeWriter::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void TreeWriter::run() {
  // The store follows memory in the background: on a busy machine, the threads that answer the
  // kernel go first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with everything written
    // A change comes in a burst of them (a listing answered, a change set applied): the burst
    // is answered first and written after, in one transaction, unless someone waits for it.
    changed_.wait_for(lock, kBatchWindow, [&] { return stopping_ || waiting_ > 0; });
    std::vector<TreeChange> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.end()));
    queue_.clear();
    const std::uint64_t last = queued_;
    const bool failedBefore = failed_;
    lock.unlock();
    bool written = false;
    if (!failedBefore) {
      try {
        store_.write(batch);
        written = true;
      } catch (const std::exception& error) {
        // Each transaction is whole, with the anchor it is current at: the store stays as the
        // last one left it, and the next start asks for the changes since that anchor.
        mountLog().error("cannot write the tree store: {}; it stays as it was until the next start",
                         error.what());
      }
    }
    batch.clear();  // the items go outside the lock
    lock.lock();
    if (!written) failed_ = true;
    written_ = last;
    changed_.notify_all();
  }
}

}  // namespace NorvaneFiles::mount
