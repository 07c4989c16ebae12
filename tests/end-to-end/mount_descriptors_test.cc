// End-to-end: the mount's open descriptors under a low descriptor limit. Reading many files one
// after the other leaves no more descriptors open than reading a few, and a mount that runs out
// of descriptors says so (EMFILE), then serves again once its files are closed.
#include <cstring>

#include "end-to-end/mount_contents_fixture.h"
#include "support/sanitizers.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::Optional;
using ::testing::SizeIs;

// The descriptors a process has open now.
std::size_t openDescriptorsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto entry =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  EXPECT_FALSE(error) << "cannot count the descriptors of process " << pid << ": "
                      << error.message();
  return count;
}

std::string describeError(int error) {
  if (error == ProbeRead::kNoAnswer) return "no answer";
  return "errno " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

class MountDescriptorsTest : public MountContentsTest {
 protected:
  // What the mount may hold open beyond a count measured before, for its own needs.
  static constexpr std::size_t kSlack = 16;

  // The mount, as a process that may have at most `limit` descriptors open.
  void mountWithDescriptorLimit(int limit) {
    std::string both = std::to_string(limit) + ":" + std::to_string(limit);
    mountWithCache("1", {"/usr/bin/prlimit", "--nofile=" + both, "--"});
  }

  // `count` small files spread over `folders` folders, each holding a few hundred bytes that
  // name it: the path of file `n` in the mount's tree.
  std::vector<std::string> writeSmallFiles(int count, int folders) {
    std::vector<std::string> paths;
    for (int n = 0; n < count; ++n) {
      paths.push_back("folder " + std::to_string(n % folders) + "/file " + std::to_string(n));
      origin.write(paths.back(), contentsOf(n));
    }
    return paths;
  }
  static std::string contentsOf(int n) {
    std::string line = "the bytes of file number " + std::to_string(n) + "\n";
    std::string bytes;
    while (bytes.size() < 300) bytes += line;
    return bytes;
  }

  std::size_t mountDescriptors() { return openDescriptorsOf(mountProgram->pid()); }

  // Waits until the mount has at most `most` descriptors open, for a few seconds at most (the
  // kernel tells the mount of a file closed after the close returns); the count then.
  std::size_t descriptorsDownTo(std::size_t most) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t count = mountDescriptors();
    while (count > most && std::chrono::steady_clock::now() < deadline) {
      // Asking the mount something gives the kernel's queued releases a turn.
      onMount({"stat", mounted()});
      count = mountDescriptors();
    }
    return count;
  }

  // The reads among `paths` (files `first`..) that did not give the origin's bytes, described.
  std::vector<std::string> badReads(MountProbe& probe, const std::vector<std::string>& paths,
                                    std::size_t first, std::size_t end) {
    std::vector<std::string> bad;
    for (std::size_t n = first; n < end; ++n) {
      ProbeRead read = probe.cat(mounted(paths[n]));
      if (read.error == ProbeRead::kNoAnswer) {
        bad.push_back(paths[n] + ": no answer");
        break;
      }
      if (read.error != 0) {
        bad.push_back(paths[n] + ": " + describeError(read.error));
      } else if (read.runs != MountProbe::runsOf(contentsOf(static_cast<int>(n)))) {
        bad.push_back(paths[n] + ": other bytes");
      }
    }
    return bad;
  }

  static std::string firstOf(const std::vector<std::string>& lines, std::size_t most = 5) {
    std::string text;
    for (std::size_t n = 0; n < lines.size() && n < most; ++n) text += "\n  " + lines[n];
    if (lines.size() > most) text += "\n  ...";
    return text;
  }
};

TEST_F(MountDescriptorsTest, ReadingManyFilesOneAfterAnotherKeepsFewDescriptorsOpen) {
  constexpr int kFiles = 400;
  std::vector<std::string> paths = writeSmallFiles(kFiles, 8);
  startDaemon();
  mountWithDescriptorLimit(256);
  MountProbe& probe = newProbe();

  std::vector<std::string> bad = badReads(probe, paths, 0, 20);
  ASSERT_TRUE(bad.empty()) << "reads that failed:" << firstOf(bad) << "\n" << mountLogTail();
  onMount({"stat", mounted()});  // gives the kernel's queued releases a turn
  std::size_t afterFew = mountDescriptors();

  bad = badReads(probe, paths, 20, kFiles);
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << kFiles - 20
                           << " later reads did not give the origin's bytes:" << firstOf(bad)
                           << "\nthe mount's log ends with:\n"
                           << mountLogTail();
  std::size_t afterMany = descriptorsDownTo(afterFew + kSlack);
  EXPECT_LE(afterMany, afterFew + kSlack)
      << "the mount keeps descriptors for files nobody has open: " << afterFew << " open after "
      << 20 << " files read, " << afterMany << " after " << kFiles;
}

TEST_F(MountDescriptorsTest, AMountOutOfDescriptorsFailsOpensWithEMFILEAndRecoversOnceClosed) {
  if (kUnderSanitizers) {
    GTEST_SKIP() << "a sanitized mount out of descriptors fails the sanitizer's own type checks";
  }
  constexpr int kFiles = 100;
  std::vector<std::string> paths = writeSmallFiles(kFiles, 4);
  startDaemon();
  mountWithDescriptorLimit(64);
  for (int folder = 0; folder < 4; ++folder) {
    ASSERT_THAT(listMounted("folder " + std::to_string(folder)), Optional(SizeIs(kFiles / 4)));
  }

  std::size_t before = mountDescriptors();
  MountProbe& holder = newProbe();
  std::vector<std::string> held;
  std::vector<std::string> wrong;
  for (int n = 0; n < kFiles; ++n) {
    std::string handle = "f" + std::to_string(n);
    int error = holder.open(handle, mounted(paths[n]));
    ASSERT_NE(error, ProbeRead::kNoAnswer);
    if (error == 0) held.push_back(handle);
    if (error != 0 && error != EMFILE && error != ENFILE) {
      wrong.push_back(paths[n] + ": " + describeError(error));
    }
  }
  const std::string opened =
      std::to_string(held.size()) + " of " + std::to_string(kFiles) + " files opened";
  ::testing::Test::RecordProperty("opened", static_cast<int>(held.size()));
  EXPECT_TRUE(wrong.empty()) << opened << "; an open that fails for want of descriptors must say "
                             << "so (EMFILE or ENFILE):" << firstOf(wrong) << "\n"
                             << mountLogTail();

  for (const std::string& handle : held) EXPECT_EQ(holder.close(handle), 0) << handle;
  std::size_t after = descriptorsDownTo(before + kSlack);
  EXPECT_LE(after, before + kSlack)
      << "the mount keeps descriptors for files nobody has open: " << before << " open before, "
      << after << " after";
  MountProbe& reader = newProbe();
  std::vector<std::string> bad = badReads(reader, paths, 0, kFiles);
  EXPECT_TRUE(bad.empty()) << opened << "; once all were closed " << bad.size() << " of " << kFiles
                           << " did not read back:" << firstOf(bad)
                           << "\nthe mount's log ends with:\n"
                           << mountLogTail();
}

}  // namespace
}  // namespace NorvaneFiles::testing
