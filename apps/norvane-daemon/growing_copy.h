// GrowingCopy: how the fetches of one version of an origin file share that version's cache copy
// while it grows. The copy's first complete() bytes hold the version's bytes and stay as they are
// while the copy exists. At most one fetch at a time, the extender, writes past them, and says
// how far they reach as its bytes land. A fetch that needs bytes the copy does not hold yet waits
// for them, or becomes the extender once there is none (the one before it finished, failed or
// lost its client).
//
// The complete length only grows. Bytes past it may be half-written, torn by a change of the
// origin file or left by an extender that stopped: they are never counted, and the next extender
// writes over them.
//
// Only the bookkeeping lives here; the bytes are the caller's (see CachedCopy). Thread-safe: a
// fetch told that bytes are complete finds them in the file, since the extender wrote them
// before it said so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace NorvaneDaemon {

class GrowingCopy {
 public:
  // How often a waiting fetch looks at its client when nothing else wakes it (the extender wakes
  // it after every chunk; this is for an extender stuck in a write).
  static constexpr std::chrono::milliseconds kRecheck{250};

  enum class Turn {
    holds,      // the bytes asked for are complete
    extend,     // the caller is the extender now
    abandoned,  // the caller's watch gave up
  };
  // Called while a fetch waits, with the complete length; false: the fetch gives up.
  using Watch = std::function<bool(std::int64_t complete)>;

  explicit GrowingCopy(std::int64_t complete = 0);
  GrowingCopy(const GrowingCopy&) = delete;
  GrowingCopy& operator=(const GrowingCopy&) = delete;

  std::int64_t complete() const;

  // Gives `holds` once the first `length` bytes are complete, or `extend` once no other fetch
  // extends the copy: the caller must then call yield() when it is done. While it waits, `watch`
  // is called without the lock held: once before the first wait, then whenever the complete
  // length grew, the extender changed, or kRecheck passed.
  Turn await(std::int64_t length, const Watch& watch);

  // REQUIRES (both): the caller is the extender.
  // The first `complete` bytes hold the version's bytes now; waiting fetches are told.
  void grew(std::int64_t complete);
  // The caller extends the copy no more; a waiting fetch may take over.
  void yield();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t complete_;   // guarded by mutex_
  bool extending_ = false;  // guarded by mutex_
};

}  // namespace NorvaneDaemon
