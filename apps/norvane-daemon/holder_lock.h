// HolderLock: a daemon's hold on a file or folder for as long as it runs, so that two daemons
// never write into one state database or one cache folder. It is an exclusive flock(2) on
// PATH.lock beside what it guards: a file of its own, since SQLite's locks on the database are
// POSIX locks, which closing any other descriptor of that file in the process would drop, and
// since a cache folder may be taken away while the daemon runs. The holder writes its process
// id into the lock file, so that a daemon that cannot take the lock can say who holds it. The
// lock goes with its descriptor, however the daemon ends; the file stays.
//
// Not thread-safe; the object is made once, at start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

class HolderLock {
 public:
  // Tries to take the lock of what lies at `guarded` once, without waiting; held() tells whether
  // it did. Throws std::system_error when the lock file cannot be opened or made (its
  // folder is missing, read-only, ...).
  explicit HolderLock(const std::filesystem::path& guarded);

  static std::filesystem::path pathFor(const std::filesystem::path& guarded);

  bool held() const { return held_; }
  // The process id that the holder wrote, if it has yet (this process's own when held()).
  std::optional<pid_t> holder() const;

 private:
  NorvaneFiles::UniqueFd file_;
  bool held_ = false;
};

}  // namespace NorvaneDaemon
