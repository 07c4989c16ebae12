/*
 * Starts a program with posix_spawn, its output and errors going to files in a temporary folder,
 * and reads the files once it has ended. With files instead of pipes, the program cannot block on
 * a full pipe while the test only waits for it.
 */
#include "support/host_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstring>

#include "support/temp_dir.h"

extern char** environ;

namespace NorvaneFiles::testing {
namespace {

// Builds the null-terminated array that posix_spawn takes. The pointers refer into `strings`,
// which must outlive the array and not change after this call.
std::vector<char*> spawnPointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

HostRun runOnHost(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
  TempDir scratch;
  std::string outputPath = (scratch.path() / "stdout").string();
  std::string errorPath = (scratch.path() / "stderr").string();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environment;
  // The test's own variables follow the given ones. Where a name occurs twice, a lookup that takes
  // the first match, as getenv does in glibc, finds the given value.
  for (char** entry = environ; *entry; ++entry) envp.emplace_back(*entry);
  std::vector<char*> argvPointers = spawnPointers(argv);
  std::vector<char*> envpPointers = spawnPointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t child = -1;
  int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argvPointers.data(),
                           envpPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  HostRun run;
  if (failed != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(failed);
    // The status stays -1, which no program that ran can give.
    return run;
  }
  int status = 0;
  // A signal that arrives in the test process can interrupt the wait, which then starts again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = readFile(outputPath);
  run.errors = readFile(errorPath);
  return run;
}

}  // namespace NorvaneFiles::testing
