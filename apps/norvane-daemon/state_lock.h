// StateLock: a daemon's hold on its state database for as long as it runs, so that two daemons
// never write into one state. It is an exclusive flock(2) on FILE.lock beside the database: a
// file of its own, since SQLite's locks on the database are POSIX locks, which closing any
// other descriptor of that file in the process would drop. The holder writes its process id
// into the lock file, so that a daemon that cannot take the lock can say who holds it. The
// lock goes with its descriptor, however the daemon ends; the file stays.
//
// Not thread-safe; the object is made once, at start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

class StateLock {
 public:
  // Tries to take the lock of the database at `database` once, without waiting; held() tells
  // whether it did. Throws std::system_error when the lock file cannot be opened or made (its
  // folder is missing, read-only, ...).
  explicit StateLock(const std::filesystem::path& database);

  static std::filesystem::path pathFor(const std::filesystem::path& database);

  bool held() const { return held_; }
  // The process id that the holder wrote, if it has yet (this process's own when held()).
  std::optional<pid_t> holder() const;

 private:
  NorvaneFiles::UniqueFd file_;
  bool held_ = false;
};

}  // namespace NorvaneDaemon
