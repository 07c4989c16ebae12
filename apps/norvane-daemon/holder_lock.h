// HolderLock: a daemon's hold on its state database for as long as it runs, so that two daemons
// never write into one state. It is an exclusive flock(2) on FILE.lock beside the database: a
// file of its own, since SQLite's locks on the database are POSIX locks, which closing any
// other descriptor of that file in the process would drop. The holder writes its process id
// into the lock file, so that a daemon that cannot take the lock can say who holds it. The
// lock goes with its descriptor, however the daemon ends; the file stays.
//
// The lock file can be taken away while the daemon runs (a cleaner), and the next daemon would
// then make a new one and hold it: keep() tells, before each write, whether the lock this
// daemon holds is still the one at the path, and takes a new one there when the file went and
// no other daemon made one.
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
  // Tries to take the lock of the database at `guarded` once, without waiting; held() tells
  // whether it did. Throws std::system_error when the lock file cannot be opened or made (its
  // folder is missing, read-only, ...).
  explicit HolderLock(const std::filesystem::path& guarded);

  static std::filesystem::path pathFor(const std::filesystem::path& guarded);

  bool held() const { return held_; }
  // Whether this daemon still holds the lock at the path: the file it locked is still there, or,
  // when it went, a new one made there could be locked (or its folder went too, so that nobody
  // can hold it). False from the first time another lock file is found at the path: another
  // daemon made it and may have written the state since.
  bool keep();
  // The process id that the holder wrote, if it has yet (this process's own when held()).
  std::optional<pid_t> holder() const;

 private:
  // Takes the lock of the file at path_ once, opening it; whether it did.
  bool take();

  std::filesystem::path path_;
  NorvaneFiles::UniqueFd file_;
  bool held_ = false;
};

}  // namespace NorvaneDaemon
