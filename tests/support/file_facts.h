// What the file system says of a file, for tests that compare it with what a program reports.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <string>

namespace NorvaneFiles::testing {

// The inode number of PATH itself (a symbolic link is not followed), as decimal text: the
// identifier that the daemon gives the file or folder there.
inline std::string inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return std::to_string(status.st_ino);
}

}  // namespace NorvaneFiles::testing
