/*
 * Turns signals into bytes in a pipe, so that a thread can wait for them outside the handler. The
 * constructor opens the pipe, then catches the signals; onSignal() writes 's', wake() writes 'w',
 * and wait() tells the two apart by the byte it reads. nudge() does not use the pipe: its signal
 * only breaks off a blocking call.
 */
#include "mount/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace NorvaneFiles::mount {
namespace {

const int kNudge = SIGRTMIN + 1;
constexpr char kSignalled = 's';
constexpr char kWoken = 'w';

constexpr int kHandled = 5;

// SIGRTMIN is a run-time value, so the list is built in the call; its order ties each signal to
// its slot in previous_.
int signalAt(int index) {
  const int signals[kHandled] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, kNudge};
  return signals[index];
}

std::atomic<int> signalPipe = -1;

// Does nothing, but must exist: an ignored signal would not interrupt a wait.
void onNudge(int) {}

void onSignal(int) {
  // write() may change errno under the code that the signal interrupted.
  int saved = errno;
  char byte = kSignalled;
  (void)!::write(signalPipe.load(), &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe for signals");
  }
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  // The reading end blocks; the writing end never does (a full pipe already says enough).
  ::fcntl(readEnd_.get(), F_SETFL, 0);
  // Set before a handler is installed, since one may run at once.
  signalPipe = writeEnd_.get();
  for (int index = 0; index < kHandled; ++index) {
    int number = signalAt(index);
    struct sigaction action {};
    action.sa_handler = number == SIGPIPE ? SIG_IGN : number == kNudge ? onNudge : onSignal;
    // A nudge must interrupt the wait it reaches; the others must not disturb any thread.
    action.sa_flags = number == kNudge ? 0 : SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(number, &action, &previous_[index]) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot catch signals");
    }
  }
}

StopSignals::~StopSignals() {
  for (int index = 0; index < kHandled; ++index) {
    ::sigaction(signalAt(index), &previous_[index], nullptr);
  }
  signalPipe = -1;
}

void StopSignals::nudge(pthread_t thread) { ::pthread_kill(thread, kNudge); }

bool StopSignals::wait() {
  char byte = 0;
  for (;;) {
    ssize_t got = ::read(readEnd_.get(), &byte, 1);
    if (got == 1) return byte == kSignalled;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

void StopSignals::wake() {
  char byte = kWoken;
  (void)!::write(writeEnd_.get(), &byte, 1);
}

}  // namespace NorvaneFiles::mount
