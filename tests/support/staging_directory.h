// A temporary folder that the file manager gives as its temporary directory while the object
// lives, so that staging files land where the test can see them and go with the folder.
#pragma once

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

class StagingDirectory {
 public:
  StagingDirectory();
  ~StagingDirectory();  // the file manager's default temporary directory comes back

  const std::filesystem::path& path() const { return dir_.path(); }
  // The files in the folder, sorted.
  std::vector<std::filesystem::path> files() const;

 private:
  TempDir dir_;
};

}  // namespace NorvaneFiles::testing
