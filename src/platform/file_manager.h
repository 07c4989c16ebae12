// NSFileManager: the platform's file manager, as far as the extension uses it. One default
// manager per process; every member may be called from any thread.
//
// copyItemAtURL (and copyRangeOfItemAtURL) copies one regular file under the app sandbox's read
// rule (platform/sandbox.h) and reports failures as Cocoa errors, thrown as PlatformError
// (NSCocoaErrorDomain):
//   260 the source does not exist         257 the source may not be read (also: outside the
//   256 the source cannot be read             sandbox's readable folders)
//   516 the destination already exists    4   the destination's folder does not exist
//   513 no permission to write            640 no space left      642 read-only volume
//   512 any other write failure
// The user info holds NSFilePathErrorKey (the path concerned) and NSLocalizedDescriptionKey.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ns_range.h"

namespace NorvaneFiles {

// BASE/norvane-UID: a folder that only the user can enter, made (mode 0700) when missing and its
// mode narrowed to 0700 when wider. Throws PlatformError 513 (no permission to write) when the
// path is a link, not a folder, or belongs to another user: other users must never read what
// goes there.
std::filesystem::path privateTemporaryDirectory(const std::filesystem::path& base, uid_t uid);

class NSFileManager {
 public:
  static NSFileManager& defaultManager();

  // The contents of the regular file at `path` (links followed), or nothing when it is absent,
  // unreadable, not a regular file (a folder, a FIFO, a socket, a device: none of them blocks
  // the call) or larger than `limit` bytes.
  std::optional<std::string> contentsAtPath(const std::filesystem::path& path,
                                            std::size_t limit = SIZE_MAX) const;

  // Where temporary files go: the folder the host set, else $TMPDIR when set, else the user's
  // private folder privateTemporaryDirectory("/tmp", the real user id).
  std::filesystem::path temporaryDirectory() const;
  // Set by the host; std::nullopt brings the default back.
  void setTemporaryDirectory(std::optional<std::filesystem::path> directory);

  // Copies the regular file at `source` (links followed) to the new file `destination`, which
  // must not exist. On failure no destination file is left behind.
  void copyItemAtURL(const std::filesystem::path& source,
                     const std::filesystem::path& destination) const;

  // The same for the bytes of `range` only, for a file wanted for that range: a clone of the
  // whole file where the file system can make one (it costs nothing), else a new file that
  // holds the range's bytes at their own offsets, a hole before them, and ends where the range
  // or the source ends, whichever comes first. Not a member of the platform's own manager: the
  // host's file systems often cannot clone, and a range copy then saves copying the rest.
  void copyRangeOfItemAtURL(const std::filesystem::path& source,
                            const std::filesystem::path& destination, NSRange range) const;

 private:
  // Opens and checks the source, makes the destination, and lets `copy` fill it.
  void copyFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                const std::function<void(int from, int to)>& copy) const;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> temporaryDirectory_;  // guarded by mutex_
};

}  // namespace NorvaneFiles
