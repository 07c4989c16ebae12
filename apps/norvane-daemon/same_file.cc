/*
 * Compares the device and inode found at a path with those behind an open descriptor, without
 * opening the path.
 */
#include "same_file.h"

#include <sys/stat.h>

#include <cerrno>

namespace NorvaneDaemon {

bool namesOpenFile(const std::filesystem::path& path, int descriptor) {
  struct stat named {};
  struct stat open {};
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(descriptor, &open) != 0) return false;
  if (named.st_dev == open.st_dev && named.st_ino == open.st_ino) return true;
  errno = 0;
  return false;
}

}  // namespace NorvaneDaemon
