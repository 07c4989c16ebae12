// A service manager's notification socket, as systemd offers one to a unit of Type=notify: a
// datagram socket bound at a path in a temporary folder, named to a program by
// NOTIFY_SOCKET=path. It receives each message with its sender's process id.
//
// hold() fills its queue with messages of its own, so that a program's next message waits in
// the program's send until release() has read them: what the program does before that message
// happens, and can be looked at, while the message is still unsent.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

struct Notification {
  std::string text;  // "READY=1\nSTATUS=...": assignments, one a line
  pid_t sender = 0;
};

class NotifySocket {
 public:
  NotifySocket();

  // NOTIFY_SOCKET=PATH, for a program's environment.
  std::string environment() const;

  // Fills the queue; nothing a program sends gets in until release().
  void hold();
  // Reads the queue's own messages, so that what programs send gets in again.
  void release();

  // The next message a program sent, waiting up to `limit`; nothing when none came.
  std::optional<Notification> next(std::chrono::milliseconds limit);

 private:
  std::optional<Notification> receive(int timeoutMs);

  TempDir folder_;
  std::string path_;
  UniqueFd socket_;
  int held_ = 0;  // messages of its own in the queue
};

}  // namespace NorvaneFiles::testing
