// The step that puts a child process into its isolated home, shared by IsolatedHome's probe and
// ChildProcess. For use between fork and exec only: it makes system calls and nothing else.
#pragma once

#include <cstddef>

namespace NorvaneFiles::testing {

// A mount of a program's namespace besides its home: `path` bound over itself read-only when
// `tmpfsOptions` is null, else an empty tmpfs mounted on the folder `path` with those options.
struct ExtraMount {
  const char* path;
  const char* tmpfsOptions;
};

// Gives the calling process a private mount namespace in which `folder` is bound over `home`,
// then makes the `count` mounts of `mounts` in it, in order. Gives 0, or the errno of the step
// that failed.
int enterIsolatedHome(const char* folder, const char* home, const ExtraMount* mounts = nullptr,
                      std::size_t count = 0);

}  // namespace NorvaneFiles::testing
