#include "platform/file_copy.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace NorvaneFiles {
namespace {

constexpr std::size_t kRangeChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Errors by which copy_file_range says that these two files cannot be copied in the kernel.
bool cannotCopyRange(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EBADF;
}

// Copies from `offset` on with copy_file_range until it reports the end. False, with `offset`
// at the first byte not copied, when the files cannot be copied that way.
bool copiedInKernel(int source, int destination, off_t& offset) {
  for (;;) {
    off_t in = offset;
    off_t out = offset;
    ssize_t copied = ::copy_file_range(source, &in, destination, &out, kRangeChunk, 0);
    if (copied > 0) {
      offset += copied;
    } else if (copied == 0) {
      return true;
    } else if (errno != EINTR) {
      if (cannotCopyRange(errno)) return false;
      throw FileCopyError(errno, true);
    }
  }
}

// Copies from `offset` to the end through a buffer. Gives the number of bytes copied.
off_t copiedThroughBuffer(int source, int destination, off_t offset) {
  std::vector<char> buffer(kBufferSize);
  off_t start = offset;
  for (;;) {
    ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileCopyError(errno, false);
    }
    if (got == 0) return offset - start;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::pwrite(destination, buffer.data() + done, got - done, offset + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        throw FileCopyError(errno, true);
      }
      done += put;
    }
    offset += got;
  }
}

// Copies up to `length` bytes at `offset` through a buffer. Gives the bytes copied.
std::int64_t copiedThroughBufferAt(int source, int destination, off_t offset, std::int64_t length) {
  std::vector<char> buffer(std::min<std::size_t>(kBufferSize, static_cast<std::size_t>(length)));
  std::int64_t done = 0;
  while (done < length) {
    std::size_t want =
        std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length - done));
    ssize_t got = ::pread(source, buffer.data(), want, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileCopyError(errno, false);
    }
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      ssize_t n = ::pwrite(destination, buffer.data() + put, got - put, offset + done + put);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileCopyError(errno, true);
      }
      put += n;
    }
    done += got;
  }
  return done;
}

// Clones [offset, offset + length) of `source` into the same offsets of `destination` when the
// range is whole blocks of the destination's file system, its end clipped to the source's end
// (where a partial last block may be cloned). Gives the bytes cloned: 0 when the range cannot
// be cloned, which leaves the destination as it was.
std::int64_t clonedAt(int source, int destination, off_t offset, std::int64_t length) {
  struct stat from {};
  struct stat to {};
  if (::fstat(source, &from) != 0 || ::fstat(destination, &to) != 0) return 0;
  if (from.st_dev != to.st_dev || to.st_blksize <= 0) return 0;
  const std::int64_t end = std::min<std::int64_t>(offset + length, from.st_size);
  const std::int64_t block = to.st_blksize;
  if (end <= offset || offset % block != 0 || (end % block != 0 && end != from.st_size)) return 0;
  file_clone_range range{};
  range.src_fd = source;
  range.src_offset = static_cast<std::uint64_t>(offset);
  range.src_length = static_cast<std::uint64_t>(end - offset);
  range.dest_offset = static_cast<std::uint64_t>(offset);
  // A failure of any kind leaves the copy to the other methods, which report real errors.
  if (::ioctl(destination, FICLONERANGE, &range) != 0) return 0;
  return end - offset;
}

}  // namespace

bool cloneFile(int source, int destination) { return ::ioctl(destination, FICLONE, source) == 0; }

std::int64_t copyBytesAt(int source, int destination, std::int64_t offset, std::int64_t length) {
  std::int64_t done = clonedAt(source, destination, static_cast<off_t>(offset), length);
  while (done < length) {
    off_t in = offset + done;
    off_t out = in;
    std::size_t want = std::min<std::size_t>(kRangeChunk, static_cast<std::size_t>(length - done));
    ssize_t copied = ::copy_file_range(source, &in, destination, &out, want, 0);
    if (copied > 0) {
      done += copied;
      continue;
    }
    if (copied == 0) break;  // the source's end, or a pseudo file that the buffer may still read
    if (errno == EINTR) continue;
    if (!cannotCopyRange(errno)) throw FileCopyError(errno, true);
    break;
  }
  if (done < length)
    done += copiedThroughBufferAt(source, destination, offset + done, length - done);
  return done;
}

CopyMethod copyFileContents(int source, int destination, CopyMethod first) {
  if (first == CopyMethod::clone && cloneFile(source, destination)) return CopyMethod::clone;
  off_t offset = 0;
  CopyMethod used = CopyMethod::readWrite;
  if (first != CopyMethod::readWrite && copiedInKernel(source, destination, offset)) {
    used = CopyMethod::copyRange;
  }
  // Some files (those of pseudo file systems, say) end early for copy_file_range; what a read
  // still finds past that point is copied through the buffer. At the real end it reads nothing.
  if (copiedThroughBuffer(source, destination, offset) > 0) used = CopyMethod::readWrite;
  return used;
}

}  // namespace NorvaneFiles
