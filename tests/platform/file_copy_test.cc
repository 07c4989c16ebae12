#include "platform/file_copy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace NorvaneFiles {
namespace {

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

}  // namespace
}  // namespace NorvaneFiles
