#include "holder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace NorvaneDaemon {

HolderLock::HolderLock(const std::filesystem::path& guarded) {
  const std::filesystem::path path = pathFor(guarded);
  file_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file_) throw std::system_error(errno, std::generic_category(), "lock " + path.string());
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "lock " + path.string());
    }
    return;
  }
  held_ = true;
  // Who holds it, for the next daemon to say; the lock holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file_.get(), 0) == 0) {
    (void)!::pwrite(file_.get(), pid.data(), pid.size(), 0);
  }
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
