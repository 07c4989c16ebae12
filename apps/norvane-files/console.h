// The console as a whole: parses a command line, creates the extension for the domain, runs the
// chosen command and gives the exit status (0 no error, 1 the service received an error,
// 2 a usage error). While it runs, log records go to standard error (or syslog).
#pragma once

namespace NorvaneFiles::console {

int runConsole(int argc, const char* const* argv);

}  // namespace NorvaneFiles::console
