// Copying a file's bytes between two open descriptors, the fastest way the file systems allow:
// a clone that shares the blocks (FICLONE, FICLONERANGE), else an in-kernel copy
// (copy_file_range), else reads and writes through a buffer. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <system_error>

namespace NorvaneFiles {

enum class CopyMethod { clone, copyRange, readWrite };

// Thrown when a read or a write fails for a reason other than a file system that cannot use
// the method tried.
class FileCopyError : public std::system_error {
 public:
  FileCopyError(int error, bool writing)
      : std::system_error(error, std::generic_category()), writing_(writing) {}
  bool writing() const noexcept { return writing_; }

 private:
  bool writing_;
};

// Copies every byte of `source` (open for reading, at any file offset) into `destination` (open
// for writing, empty), starting with `first` and falling back down the list when the file
// systems cannot use a method. Gives the method that copied the last bytes. Neither descriptor's
// file offset is used or moved. Throws FileCopyError.
CopyMethod copyFileContents(int source, int destination, CopyMethod first = CopyMethod::clone);

// Makes `destination` (open for writing, empty) share every block of `source`. False, with
// nothing changed, when the file systems cannot clone these two files.
bool cloneFile(int source, int destination);

// Copies the `length` bytes of `source` that start at `offset` to the same offsets of
// `destination`: by sharing blocks (FICLONERANGE) when both lie on one file system that clones
// and the range is whole blocks (or ends at the source's end), else in the kernel when the file
// systems allow it, else through a buffer. Gives the bytes copied: fewer than `length` only
// when the source ends first. Neither descriptor's file offset is used or moved. Throws
// FileCopyError.
std::int64_t copyBytesAt(int source, int destination, std::int64_t offset, std::int64_t length);

}  // namespace NorvaneFiles
