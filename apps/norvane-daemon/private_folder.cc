#include "private_folder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace NorvaneDaemon {

void makePrivateFolder(const std::filesystem::path& home, const std::filesystem::path& folder) {
  std::filesystem::path current = home;
  // Lexical: the names below the home are walked as given, and the home's own path is not
  // resolved (a home reached through a link stays as it was given).
  for (const auto& part : folder.lexically_relative(home)) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), current.string());
    }
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    throw std::runtime_error(folder.string() + " is not a folder of this user");
  }
  if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
}

}  // namespace NorvaneDaemon
