/*
 * Opens a folder and tries once for an exclusive lock on it; the descriptor kept here carries that
 * lock and is what a path is later compared with.
 */
#include "folder_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "same_file.h"

namespace NorvaneDaemon {

FolderHold::FolderHold(const std::filesystem::path& path) {
  folder_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_) throw std::system_error(errno, std::generic_category(), "hold " + path.string());
  if (::flock(folder_.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means the lock is taken elsewhere: no exception, the folder stays open and held_
    // stays false.
    if (errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "hold " + path.string());
    }
    return;
  }
  held_ = true;
}

bool FolderHold::inPlace(const std::filesystem::path& path) const {
  return namesOpenFile(path, folder_.get());
}

}  // namespace NorvaneDaemon
