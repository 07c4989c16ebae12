/*
 * Points the default file manager at a fresh folder and, on destruction, clears that setting
 * before the folder member is removed.
 */
#include "support/staging_directory.h"

#include <algorithm>

#include "platform/file_manager.h"

namespace NorvaneFiles::testing {

StagingDirectory::StagingDirectory() {
  NSFileManager::defaultManager().setTemporaryDirectory(dir_.path());
}

StagingDirectory::~StagingDirectory() {
  NSFileManager::defaultManager().setTemporaryDirectory(std::nullopt);
}

std::vector<std::filesystem::path> StagingDirectory::files() const {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    found.push_back(entry.path());
  }
  // directory_iterator gives no particular order, so sorting makes the result comparable.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace NorvaneFiles::testing
