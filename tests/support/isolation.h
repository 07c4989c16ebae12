// The step that puts a child process into its isolated home, shared by IsolatedHome's probe and
// ChildProcess. For use between fork and exec only: it makes system calls and nothing else.
#pragma once

namespace NorvaneFiles::testing {

// Gives the calling process a private mount namespace in which `folder` is bound over `home`.
// Gives 0, or the errno of the step that failed.
int enterIsolatedHome(const char* folder, const char* home);

}  // namespace NorvaneFiles::testing
