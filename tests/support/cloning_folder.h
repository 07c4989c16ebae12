// A folder on a file system that clones (XFS with shared blocks), made for one test: an XFS
// image in a temporary file, mounted by a helper process in a mount namespace of its own. The
// test reaches the folder through that process's view of the file system (/proc/PID/root), so
// nothing is mounted where other processes look; the mount goes with the helper, which ends
// with the object or with the test process.
//
// Needs root, mkfs.xfs (xfsprogs) and loop devices; unavailable() says why not. Under CI
// (CI=true) a test that needs one fails rather than skips when it cannot be made.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

class CloningFolder {
 public:
  // REQUIRES: unavailable() gives nothing.
  CloningFolder();
  ~CloningFolder();
  CloningFolder(const CloningFolder&) = delete;
  CloningFolder& operator=(const CloningFolder&) = delete;

  // The folder, as the test process reaches it.
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder.
  std::filesystem::path write(const std::filesystem::path& relative,
                              const std::string& bytes) const;

  // Why no such folder can be made here; nothing when it can. Tried once per test process.
  static std::optional<std::string> unavailable();

 private:
  TempDir scratch_;
  pid_t helper_ = -1;
  UniqueFd keepAlive_;  // the helper's standard input: it ends when this closes
  std::filesystem::path path_;
};

// Skips the test where no cloning folder can be made, or fails it under CI. For a test body.
#define REQUIRE_CLONING_FOLDER()                                                             \
  do {                                                                                       \
    if (auto why = ::NorvaneFiles::testing::CloningFolder::unavailable()) {                  \
      const char* ci = std::getenv("CI");                                                    \
      if (ci && std::string(ci) == "true") FAIL() << "no cloning folder under CI: " << *why; \
      GTEST_SKIP() << *why;                                                                  \
    }                                                                                        \
  } while (false)

}  // namespace NorvaneFiles::testing
