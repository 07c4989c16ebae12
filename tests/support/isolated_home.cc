/*
 * Finds the real user's home directory and keeps the list of mounts that programs started later
 * are to get; nothing is mounted in the test process. Whether isolation works here is found out by
 * trying it once in a child process.
 */
#include "support/isolated_home.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <mutex>

#include "platform/user_database.h"
#include "support/isolation.h"

namespace NorvaneFiles::testing {
namespace {

// The home directory of the real user id, from the system's user database itself: the seam
// that the test process's own lookups go through answers with no home at all.
std::optional<std::filesystem::path> realHome() {
  std::optional<UserRecord> user = lookupSystemUser(getuid());
  if (!user || !user->homeDirectory) return std::nullopt;
  return std::filesystem::path(*user->homeDirectory);
}

// Gives the reason why isolation fails, or nothing when it works.
std::optional<std::string> probe() {
  auto home = realHome();
  if (!home) return "the user database names no home directory for this user";
  std::error_code error;
  if (!std::filesystem::is_directory(*home, error)) {
    return "the home directory " + home->string() + " does not exist";
  }
  TempDir folder;
  std::string from = folder.path().string();
  std::string to = home->string();
  pid_t child = ::fork();
  // The child enters the namespace, so the test process keeps its own view. The errno it got
  // becomes the exit status, 0 meaning success, and _exit keeps it from running the test process's
  // exit handlers.
  if (child == 0) _exit(enterIsolatedHome(from.c_str(), to.c_str()));
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "cannot start a process";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child ended by a signal has no errno to report, so EINVAL stands in for it.
    return "cannot bind a folder over " + to + " in a mount namespace of its own (" +
           std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL) +
           "); the end-to-end tests need root or CAP_SYS_ADMIN";
  }
  return std::nullopt;
}

}  // namespace

IsolatedHome::IsolatedHome() : home_(realHome().value_or("/nonexistent")) {}

void IsolatedHome::showReadOnly(const std::filesystem::path& path) {
  // Empty options mark a read-only bind; the tmpfs options below are never empty.
  mounts_.push_back({path.string(), ""});
}

void IsolatedHome::giveSmallDisk(const std::filesystem::path& folder, std::size_t bytes) {
  // For 65536 bytes the options read "size=65536,mode=0700".
  mounts_.push_back({folder.string(), "size=" + std::to_string(bytes) + ",mode=0700"});
}

std::optional<std::string> IsolatedHome::unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // Callers on other threads wait here until the first one has its answer, then share it.
  std::call_once(once, [] { reason = probe(); });
  return reason;
}

}  // namespace NorvaneFiles::testing
