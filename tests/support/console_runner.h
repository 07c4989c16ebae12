// Runs the console in-process, as the program's main would, with a command line; collects the
// exit status and the lines it printed. Every console test runs the console through it.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace NorvaneFiles::testing {

struct ConsoleRun {
  int status = -1;
  std::vector<json::value> lines;  // each printed line, parsed
};

// ARGUMENTS are what follows the program's name. A usage error gives status 2 and no lines.
ConsoleRun runConsoleInProcess(std::vector<std::string> arguments);

// The space-separated words of TEXT, for writing a command line as one string.
std::vector<std::string> commandWords(const std::string& text);

}  // namespace NorvaneFiles::testing
