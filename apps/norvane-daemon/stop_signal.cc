#include "stop_signal.h"

#include <fcntl.h>
#include <cerrno>
#include <system_error>

namespace NorvaneDaemon {

StopSignal::StopSignal() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  read_.reset(ends[0]);
  write_.reset(ends[1]);
}

void StopSignal::stop() noexcept {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // Nobody reads the pipe, so this one byte keeps it readable for every poller.
  (void)!::write(write_.get(), "x", 1);
}

}  // namespace NorvaneDaemon
