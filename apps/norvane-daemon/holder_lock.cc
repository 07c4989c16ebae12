#include "holder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "same_file.h"

namespace NorvaneDaemon {

HolderLock::HolderLock(const std::filesystem::path& guarded) : path_(pathFor(guarded)) {
  held_ = take();
}

bool HolderLock::take() {
  NorvaneFiles::UniqueFd file(
      ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw std::system_error(errno, std::generic_category(), "lock " + path_.string());
  const bool taken = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
  if (!taken && errno != EWOULDBLOCK) {
    throw std::system_error(errno, std::generic_category(), "lock " + path_.string());
  }
  file_ = std::move(file);
  if (!taken) return false;
  // Who holds it, for the next daemon to say; the lock holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file_.get(), 0) == 0) {
    (void)!::pwrite(file_.get(), pid.data(), pid.size(), 0);
  }
  return true;
}

bool HolderLock::keep() {
  if (!held_) return false;
  if (namesOpenFile(path_, file_.get())) return true;
  if (errno == 0) {
    // Another lock file at the path: another daemon made it, and may have written the state
    // since, even if it has stopped. This one never writes it again.
    held_ = false;
    return false;
  }
  if (errno != ENOENT) return true;  // nothing known against it
  // Taken away: a new one is made there and held, unless its folder went too; then nobody can
  // hold it, and it is taken at the next write, once the state is made again with its folder.
  try {
    held_ = take();
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return true;
    held_ = false;
  }
  return held_;
}

std::filesystem::path HolderLock::pathFor(const std::filesystem::path& guarded) {
  std::filesystem::path path = guarded;
  path += ".lock";
  return path;
}

std::optional<pid_t> HolderLock::holder() const {
  char text[32];
  ssize_t n = ::pread(file_.get(), text, sizeof text, 0);
  pid_t pid = 0;
  if (n <= 0 || std::from_chars(text, text + n, pid).ec != std::errc() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace NorvaneDaemon
