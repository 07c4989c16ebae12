// StopSignal: tells every thread of the daemon that it is stopping. Threads that wait (for a
// connection, for a client, for the throttle) poll its descriptor, which becomes readable once
// and stays readable.
//
// Thread-safe: stop() may be called from any thread, any number of times.
#pragma once

#include <atomic>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

class StopSignal {
 public:
  StopSignal();  // throws std::system_error
  void stop() noexcept;
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  // Readable once stop() has been called.
  int descriptor() const noexcept { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
  std::atomic<bool> stopped_{false};
};

}  // namespace NorvaneDaemon
