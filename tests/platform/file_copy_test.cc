#include "platform/file_copy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.h"
#include "support/cloning_folder.h"
#include "support/temp_dir.h"

namespace NorvaneFiles {
namespace {

using testing::CloningFolder;
using testing::readFile;
using testing::TempDir;

// Opens the file; a failed open fails the test.
UniqueFd openFile(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// Bytes that differ at every offset within a period that no buffer size divides.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7919) % 251);
  return bytes;
}

TEST(FileCopyTest, EveryMethodCopiesEveryByte) {
  TempDir dir;
  const std::size_t sizes[] = {0, 1, 4096, (1u << 20) + 1, 3 * (1u << 20) + 12345};
  const CopyMethod methods[] = {CopyMethod::clone, CopyMethod::copyRange, CopyMethod::readWrite};
  int n = 0;
  for (std::size_t size : sizes) {
    std::string bytes = pattern(size);
    auto source = dir.write("source" + std::to_string(size), bytes);
    for (CopyMethod first : methods) {
      auto copy = dir.path() / ("copy" + std::to_string(n++));
      {
        UniqueFd from = openFile(source, O_RDONLY);
        UniqueFd to = openFile(copy, O_WRONLY | O_CREAT | O_EXCL);
        // The source's file offset plays no part.
        ASSERT_EQ(::lseek(from.get(), static_cast<off_t>(size / 2), SEEK_SET),
                  static_cast<off_t>(size / 2));
        CopyMethod used = copyFileContents(from.get(), to.get(), first);
        // A method is only ever replaced by a later one in the list.
        EXPECT_GE(static_cast<int>(used), static_cast<int>(first));
      }
      EXPECT_TRUE(readFile(copy) == bytes)
          << "size " << size << " method " << static_cast<int>(first);
    }
  }
}

TEST(FileCopyTest, AFileThatTheKernelCopyCannotSeeToTheEndIsReadThrough) {
  // Files of pseudo file systems report no size; the kernel copy stops at once or refuses.
  TempDir dir;
  auto copy = dir.path() / "cmdline";
  {
    UniqueFd from = openFile("/proc/self/cmdline", O_RDONLY);
    UniqueFd to = openFile(copy, O_WRONLY | O_CREAT | O_EXCL);
    EXPECT_EQ(copyFileContents(from.get(), to.get(), CopyMethod::copyRange), CopyMethod::readWrite);
  }
  std::string expected = readFile("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(readFile(copy), expected);
}

TEST(FileCopyTest, FailuresSayWhichSideFailed) {
  TempDir dir;
  auto source = dir.write("source", pattern(10000));
  auto target = dir.write("target", "");
  struct Case {
    int sourceFlags;
    int destinationFlags;
    bool writing;
  };
  const Case cases[] = {{O_WRONLY, O_WRONLY, false}, {O_RDONLY, O_RDONLY, true}};
  for (const Case& c : cases) {
    for (CopyMethod first : {CopyMethod::clone, CopyMethod::copyRange, CopyMethod::readWrite}) {
      UniqueFd from = openFile(source, c.sourceFlags);
      UniqueFd to = openFile(target, c.destinationFlags);
      try {
        copyFileContents(from.get(), to.get(), first);
        ADD_FAILURE() << "no failure, method " << static_cast<int>(first);
      } catch (const FileCopyError& error) {
        EXPECT_EQ(error.writing(), c.writing) << static_cast<int>(first);
        EXPECT_EQ(error.code().value(), EBADF);
      }
    }
  }
}

// The bytes of the file's extents that share their blocks with another file (after a sync).
std::int64_t sharedBytes(int fd) {
  constexpr unsigned kExtents = 256;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
  std::int64_t shared = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) {
      shared += static_cast<std::int64_t>(map->fm_extents[i].fe_length);
    }
  }
  return shared;
}

std::int64_t allocatedBytes(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return static_cast<std::int64_t>(status.st_blocks) * 512;
}

TEST(FileCopyTest, ARangeLandsAtItsOwnOffsetsAndNothingElseIsWritten) {
  TempDir dir;
  constexpr std::int64_t kSize = 3 << 20;
  const std::string bytes = pattern(kSize);
  auto source = dir.write("source", bytes);
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    std::int64_t copied;  // fewer than asked where the source ends first
  };
  const Case cases[] = {
      {1 << 20, 64 << 10, 64 << 10},  // whole blocks
      {3 * 4096 + 1, 5000, 5000},     // neither end on a block
      {kSize - 100, 1000, 100},       // past the source's end
      {kSize + 5, 10, 0},             // wholly past it
      {0, kSize, kSize},              // all of it
  };
  int n = 0;
  for (const Case& c : cases) {
    auto copy = dir.path() / ("copy" + std::to_string(n++));
    UniqueFd from = openFile(source, O_RDONLY);
    UniqueFd to = openFile(copy, O_RDWR | O_CREAT | O_EXCL);
    EXPECT_EQ(copyBytesAt(from.get(), to.get(), c.offset, c.length), c.copied) << c.offset;
    if (c.copied == 0) {
      EXPECT_EQ(readFile(copy), "") << c.offset;
      continue;
    }
    const std::string got = readFile(copy);
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), c.offset + c.copied) << c.offset;
    EXPECT_TRUE(
        got.substr(static_cast<std::size_t>(c.offset)) ==
        bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.copied)))
        << c.offset;
    EXPECT_EQ(got.substr(0, static_cast<std::size_t>(c.offset)),
              std::string(static_cast<std::size_t>(c.offset), '\0'));
    // Before the range a hole: at most the blocks the range touches are written.
    EXPECT_LE(allocatedBytes(to.get()), c.copied + 2 * 4096) << c.offset;
  }
}

TEST(FileCopyTest, WhereTheFileSystemClonesWholeBlocksAreSharedNotWritten) {
  REQUIRE_CLONING_FOLDER();
  CloningFolder folder;
  constexpr std::int64_t kSize = (8 << 20) + 123;  // a last block that is not whole
  const std::string bytes = pattern(kSize);
  auto source = folder.write("source", bytes);
  UniqueFd from = openFile(source, O_RDONLY);
  ASSERT_EQ(::fsync(from.get()), 0);

  {
    UniqueFd to = openFile(folder.path() / "whole", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(cloneFile(from.get(), to.get()));
    EXPECT_GE(sharedBytes(to.get()), kSize - 4096);
  }
  EXPECT_TRUE(readFile(folder.path() / "whole") == bytes);

  struct Case {
    std::int64_t offset;
    std::int64_t length;
    bool shared;  // whole blocks, or up to the source's end: shared for certain
  };
  const Case cases[] = {
      {1 << 20, 4 << 20, true},
      {8 << 20, 4096, true},     // the partial last block, clipped to the end
      {4096 + 1, 10000, false},  // not on a block: copied
      {2 << 20, (1 << 20) + 7, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto copy = folder.path() / ("range" + std::to_string(n++));
    UniqueFd to = openFile(copy, O_RDWR | O_CREAT | O_EXCL);
    const std::int64_t expected = std::min(c.length, kSize - c.offset);
    EXPECT_EQ(copyBytesAt(from.get(), to.get(), c.offset, c.length), expected) << c.offset;
    // Other ranges are copied, though the kernel's own copy may share what blocks it can.
    if (c.shared) {
      EXPECT_GE(sharedBytes(to.get()), expected) << c.offset;
    }
    const std::string got = readFile(copy);
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), c.offset + expected);
    EXPECT_TRUE(
        got.substr(static_cast<std::size_t>(c.offset)) ==
        bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(expected)))
        << c.offset;
  }
}

}  // namespace
}  // namespace NorvaneFiles
