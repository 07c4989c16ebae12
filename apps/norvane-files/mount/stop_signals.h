// The mount's way out on SIGINT, SIGTERM and SIGHUP. libfuse's own handlers end the session
// loop at once; the mount instead winds down while the loop still answers the kernel (an
// invalidation may wait for a read, which only a running loop answers), and only then ends the
// loop. While an object of this class lives, those signals are caught and wake wait(); SIGPIPE
// is ignored, as libfuse's handlers would have it. One object at a time.
//
// The session loop's thread waits on a semaphore that only a worker or a signal wakes; once the
// session is told to exit, nudge() interrupts that wait (a signal of its own, caught without
// SA_RESTART, so the wait returns and the loop sees that it is to end).
#pragma once

#include <pthread.h>

#include <csignal>

#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

class StopSignals {
 public:
  // Throws std::system_error when the signals cannot be caught.
  StopSignals();
  // Puts back the handlers that were there before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the signals came (true) or wake() was called (false).
  bool wait();
  // Makes wait() return false, if no signal came first.
  void wake();
  // Interrupts what `thread` waits in.
  static void nudge(pthread_t thread);

 private:
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  struct sigaction previous_[5]{};
};

}  // namespace NorvaneFiles::mount
