// How many entries a folder holds, "." and ".." aside: open descriptors in /proc/self/fd,
// threads in /proc/self/task, files left in a temporary folder.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace NorvaneFiles::testing {

inline std::size_t entriesIn(const std::filesystem::path& folder) {
  std::size_t count = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    count += name != "." && name != "..";
  }
  ::closedir(dir);
  return count;
}

}  // namespace NorvaneFiles::testing
