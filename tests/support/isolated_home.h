// A home directory for programs that the tests start: a temporary folder that each program sees
// as the real user's home. Every program runs in a mount namespace of its own in which the
// folder is bound over the home directory that the user database names for the real user id,
// so neither the test process nor the programs ever read or write the real one. The namespace,
// and the mount with it, go when the program ends.
//
// Needs the right to make mount namespaces (root, as CI runs); unavailable() says why not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

class IsolatedHome {
 public:
  // REQUIRES: unavailable() gives nothing.
  IsolatedHome();

  // The folder, as the test process sees it.
  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the programs see it: the real user's home directory.
  const std::filesystem::path& seenAs() const { return home_; }

  // Why programs cannot be given an isolated home on this machine; nothing when they can.
  // Tried once per test process.
  static std::optional<std::string> unavailable();

  // Every program started from now on sees `path` (a file or a folder, named as the programs
  // see it) read-only, as on a read-only file system: bound over itself read-only in its
  // namespace.
  void showReadOnly(const std::filesystem::path& path);
  // Every program started from now on has, on the folder `folder`, an empty file system of its
  // own that holds `bytes` bytes (a tmpfs, gone with the program). The test reaches it through
  // /proc/PID/root/FOLDER.
  void giveSmallDisk(const std::filesystem::path& folder, std::size_t bytes);

  // Programs started from now on get none of the mounts above.
  void dropMounts() { mounts_.clear(); }

  // For ChildProcess: the extra mounts, in the order they are made.
  struct Mount {
    std::string path;
    std::string tmpfsOptions;  // empty: a read-only bind
  };
  const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::vector<Mount> mounts_;
};

}  // namespace NorvaneFiles::testing
