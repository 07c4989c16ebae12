// PowerCutVfs: an SQLite VFS for tests that simulates a power cut. Every call goes to the
// system's VFS; on the way it remembers, per file, what each write replaced since that file's
// last sync. cut() puts those bytes back and each file's size at its last sync, as if the disk
// had lost everything not synced, and from then on every write and sync fails, so that nothing
// more reaches the files (a connection closed after the cut leaves them as they are).
// refuseWrites() makes every write and sync fail from then on without losing anything, as a
// disk that turns read-only or fills up does; acceptWrites() ends that.
//
// (A kill -9 cannot show a missing sync: the page cache keeps every write.)
//
// Registered under name() while it lives, never as the default. Thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace NorvaneFiles::testing {

class PowerCutVfs {
 public:
  PowerCutVfs();
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  const char* name() const { return name_.c_str(); }

  // Loses every write not synced, and fails every later one.
  void cut();
  // Fails every later write, truncation and sync; what was written stays.
  void refuseWrites();
  // Writes work again, as on a disk that was given room.
  void acceptWrites();

  // For the VFS's own functions.
  struct Undo {
    sqlite3_int64 offset;
    std::string bytes;
  };
  struct FileLog {
    std::optional<sqlite3_int64> sizeAtSync;  // set at the first change after a sync
    std::vector<Undo> undo;
  };
  sqlite3_vfs* system() const { return system_; }
  bool isCut() const;
  // Records what a change of [offset, offset + length) of `file` replaces, before it is made.
  void beforeChange(const std::string& path, sqlite3_file* file, sqlite3_int64 offset, int length);
  void synced(const std::string& path);

 private:
  std::string name_;
  sqlite3_vfs* system_;
  sqlite3_vfs vfs_{};
  mutable std::mutex mutex_;
  bool cut_ = false;                     // guarded by mutex_
  std::map<std::string, FileLog> logs_;  // by path; guarded by mutex_
};

}  // namespace NorvaneFiles::testing
