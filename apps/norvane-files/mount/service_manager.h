// What the mount tells the service manager that started it (systemd, for a unit of
// Type=notify, through $NOTIFY_SOCKET): READY=1 once the mount point answers, STOPPING=1 when the
// mount starts to leave. Started any other way, there is no one to tell and nothing is sent.
#pragma once

#include <filesystem>
#include <thread>

namespace NorvaneFiles::mount {

// Waits, on a thread of its own, for the kernel to answer a request for the mount point's
// attributes, which it does only once the session loop serves, then sends READY=1. Does nothing
// when no service manager is named ($NOTIFY_SOCKET unset).
class ReadinessNotice {
 public:
  explicit ReadinessNotice(std::filesystem::path mountPoint);
  // Waits for the thread. REQUIRES: the session loop answered the mount point's request, or the
  // session's connection to the kernel is closed (fuse_session_unmount), which ends the request.
  ~ReadinessNotice();
  ReadinessNotice(const ReadinessNotice&) = delete;
  ReadinessNotice& operator=(const ReadinessNotice&) = delete;

 private:
  std::thread waiting_;
};

// Sends STOPPING=1. Any thread.
void notifyStopping();

}  // namespace NorvaneFiles::mount
