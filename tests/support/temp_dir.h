// A temporary folder that is removed, with everything in it, when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace NorvaneFiles::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder, creating its parent folders.
  std::filesystem::path write(const std::filesystem::path& relative,
                              const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; fails the test when it cannot.
std::string readFile(const std::filesystem::path& path);

}  // namespace NorvaneFiles::testing
