#include "folder_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace NorvaneDaemon {

FolderHold::FolderHold(const std::filesystem::path& path) {
  folder_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_) throw std::system_error(errno, std::generic_category(), "hold " + path.string());
  if (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "hold " + path.string());
    }
    return;
  }
  held_ = true;
}

bool FolderHold::inPlace(const std::filesystem::path& path) const {
  struct stat named {
  }, held{};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(folder_.get(), &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace NorvaneDaemon
