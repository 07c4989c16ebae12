// Runs a program to its end as the test process itself sees the machine: outside the isolated
// home, for tools that work on the build tree (cmake --install, man, systemd-analyze), which
// may lie below the home directory that the isolated home hides.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace NorvaneFiles::testing {

struct HostRun {
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output
  std::string errors;  // standard error
};

// `environment` ("NAME=VALUE") is added to the test's own. Fails the test when the program
// cannot be started.
HostRun runOnHost(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {});

}  // namespace NorvaneFiles::testing
