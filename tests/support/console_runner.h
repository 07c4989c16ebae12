// Runs the console in-process with a command line and collects the lines it printed.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace NorvaneFiles::testing {

struct ConsoleRun {
  int status = -1;
  std::vector<json::value> lines;  // each printed line, parsed
};

ConsoleRun runConsole(std::vector<std::string> arguments);

}  // namespace NorvaneFiles::testing
