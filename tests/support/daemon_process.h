// The real norvane-daemon program, started by a test over an origin folder in an isolated home.
// It is running, and its configuration file written, once the object exists.
#pragma once

#include <signal.h>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/isolated_home.h"

namespace NorvaneFiles::testing {

class DaemonProcess {
 public:
  // Starts the daemon program and waits for its "listening on 127.0.0.1:PORT" line. Fails the
  // test when that line does not come.
  DaemonProcess(const std::filesystem::path& program, const IsolatedHome& home,
                const std::filesystem::path& origin,
                const std::vector<std::string>& arguments = {});

  pid_t pid() const { return process_.pid(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // HOME/Library/Caches/norvane, as the test sees it.
  std::filesystem::path cacheFolder() const;

  // Sends the signal and waits for the daemon to end; gives its exit status, which must be 0
  // (or 128 + 9 for SIGKILL).
  int stop(int signal = SIGTERM);
  // What the daemon logged so far.
  std::string errors() const { return process_.errors(); }

 private:
  const IsolatedHome& home_;
  ChildProcess process_;
  int port_ = 0;
  std::string token_;
};

// The configuration file in an isolated home, as the test sees it.
std::filesystem::path configurationFileIn(const IsolatedHome& home);

}  // namespace NorvaneFiles::testing
