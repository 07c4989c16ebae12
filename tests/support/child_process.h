// ChildProcess: one program that a test starts, in an isolated home (see IsolatedHome). Its
// standard output comes back through a pipe that the test reads line by line; its standard error
// goes to a file, readable at any time; its standard input is empty, or a stream of lines that
// the test writes (Input::lines). A child still running when the object goes is killed and
// reaped; so is one whose test process dies.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/isolated_home.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

class ChildProcess {
 public:
  enum class Input { none, lines };

  // Starts `program` with `arguments`; `environment` ("NAME=VALUE") is added to the test's own,
  // with HOME set to the isolated home. Fails the test when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const IsolatedHome& home, const std::vector<std::string>& environment = {},
               Input input = Input::none);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its line feed; nothing at the end of the output.
  // A child silent for a whole minute fails the test rather than hang it.
  std::optional<std::string> readLine();
  // The same within `limit`: nothing at the end of the output, or when no line came in time,
  // which sets `silent` (and fails no test).
  std::optional<std::string> readLine(std::chrono::milliseconds limit, bool& silent);
  // Sends `line` and a line feed to standard input (Input::lines only); false when the child
  // no longer reads it.
  bool writeLine(const std::string& line);
  // The rest of standard output, up to its end.
  std::string readAll();
  // Standard error so far.
  std::string errors() const;

  void signal(int number);
  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  TempDir scratch_;
  pid_t pid_ = -1;
  UniqueFd output_;
  UniqueFd input_;
  std::string buffer_;
  std::optional<int> status_;
};

struct ProgramRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string errors;              // standard error
};

// Runs a program to its end in the isolated home.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, const IsolatedHome& home,
                      const std::vector<std::string>& environment = {});

}  // namespace NorvaneFiles::testing
