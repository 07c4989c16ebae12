// A home directory for the test process: a temporary folder that the user-database seam gives
// as the real user's home while the object lives. The test program's main installs one for the
// whole run, so no test ever reads the real home directory; a test may install its own.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

class TestHome {
 public:
  TestHome();
  ~TestHome();  // restores a lookup that has no entry for anyone

  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes HOME/Library/Application Support/norvane/files.json.
  void writeConfiguration(const std::string& text) const;
  void removeConfiguration() const;
  // Writes a file of the daemon's under HOME/Library/Caches/norvane/, a folder the extension
  // may read; gives its path.
  std::filesystem::path writeCacheFile(const std::filesystem::path& name,
                                       const std::string& bytes) const;

 private:
  TempDir dir_;
};

// Makes the user database answer that the real user has no entry (nothing == true) or an entry
// without a home (nothing == false).
void setUserWithoutHome(bool noEntryAtAll);

}  // namespace NorvaneFiles::testing
