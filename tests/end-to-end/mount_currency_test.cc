// End-to-end: what the mount serves of a file whose origin changes in place (same size, same
// item date, so only the changes and the fetched bytes tell). Readers that hold the file open see
// the new bytes once the change reached the mount; and once any new byte was served, no old one
// is, even before the change is polled.
#include "end-to-end/mount_contents_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::AnyOf;
using ::testing::Eq;

// The letter that every byte of `bytes` is, or '?' when they are not all one (or none).
char letterOf(const std::string& bytes) {
  if (bytes.empty() || bytes.find_first_not_of(bytes[0]) != std::string::npos) return '?';
  return bytes[0];
}

using MountCurrencyTest = MountContentsTest;

// A change that reaches the mount while its cache is busy writing records (other files read
// for the first time, as someone browsing elsewhere does) is the likeliest to race with the
// readers; each round changes the file once more, with other files to read.
TEST_F(MountCurrencyTest, ReadersHoldingAFileOpenSeeItsNewBytesOnceTheChangeArrives) {
  constexpr std::int64_t kSize = 64 * KiB;
  constexpr int kReaders = 4;
  constexpr int kOtherFiles = 1000;
  constexpr int kBrowsers = 4;
  const std::string rounds = "bcdefg";
  origin.write("shared.txt", std::string(kSize, 'a'));
  for (char round : rounds) {
    for (int n = 0; n < kOtherFiles; ++n) {
      origin.write(std::string("other ") + round + "/" + std::to_string(n % kBrowsers) + "/" +
                       std::to_string(n),
                   std::string(1000, round));
    }
  }
  startDaemon();
  mountWithCache();

  std::vector<MountProbe*> readers;
  for (int n = 0; n < kReaders; ++n) {
    readers.push_back(&newProbe());
    ASSERT_EQ(readers.back()->open("f", mounted("shared.txt")), 0);
    ASSERT_EQ(readers.back()->loop("f", 0, kSize), 0);
  }
  // Waits until every reader reads `letter` all through, for 15 s at most.
  auto expectEveryReaderReads = [&](char letter, const std::string& when) {
    const std::string wanted = MountProbe::runsOf(std::string(kSize, letter));
    std::vector<std::uint64_t> countsBefore;
    for (MountProbe* reader : readers) countsBefore.push_back(reader->last("f").count);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool all = true;
    for (int n = 0; n < kReaders; ++n) {
      ProbeRead read = readers[n]->last("f");
      while (read.error == 0 && read.runs != wanted &&
             std::chrono::steady_clock::now() < deadline) {
        read = readers[n]->last("f");
      }
      EXPECT_EQ(read.error, 0) << "reader " << n << " " << when << "\n" << mountLogTail();
      EXPECT_EQ(read.runs, wanted) << "reader " << n << " still reads other bytes 15 s " << when
                                   << ", " << read.count - countsBefore[n] << " reads since";
      all = all && read.runs == wanted;
    }
    return all;
  };
  ASSERT_TRUE(expectEveryReaderReads('a', "after it opened the file"));

  for (char round : rounds) {
    SCOPED_TRACE(std::string("the change to ") + round);
    for (int n = 0; n < kBrowsers; ++n) {
      startReader("/usr/bin/timeout",
                  {"60", "sh", "-c", "find \"$0\" -type f -exec cat {} + >/dev/null",
                   mounted(std::string("other ") + round + "/" + std::to_string(n))});
    }
    overwriteInPlace(origin.path() / "shared.txt", std::string(kSize, round));
    waitForChanges();
    ASSERT_TRUE(expectEveryReaderReads(round, "after the change reached the mount"));
  }
}

TEST_F(MountCurrencyTest, OnceNewBytesOfAFileAreServedItsOldBytesAreNot) {
  constexpr std::int64_t kSize = 8 * MiB;
  origin.write("torn.bin", std::string(kSize, 'A'));
  startDaemon();
  mountWithCache("30");  // no poll after the first one for the length of the test

  std::string errors;
  std::optional<std::string> first = readMounted("torn.bin", 512 * KiB, 4 * KiB, &errors);
  ASSERT_TRUE(first) << errors;
  ASSERT_EQ(letterOf(*first), 'A');

  overwriteInPlace(origin.path() / "torn.bin", std::string(kSize, 'B'));
  std::optional<std::string> deep = readMounted("torn.bin", 4 * MiB, 4 * KiB, &errors);
  ASSERT_TRUE(deep) << "a read of bytes not cached yet failed instead of giving either version: "
                    << errors << "\n"
                    << mountProgram->errors();
  ASSERT_THAT(letterOf(*deep), AnyOf(Eq('A'), Eq('B'))) << "bytes of two versions in one read";
  ::testing::Test::RecordProperty("deepRead", std::string(1, letterOf(*deep)));

  std::optional<std::string> again = readMounted("torn.bin", 512 * KiB, 4 * KiB, &errors);
  ASSERT_TRUE(again) << errors << "\n" << mountProgram->errors();
  ASSERT_THAT(letterOf(*again), AnyOf(Eq('A'), Eq('B'))) << "bytes of two versions in one read";
  if (letterOf(*deep) == 'B') {
    EXPECT_EQ(letterOf(*again), 'B')
        << "the mount served the file's new bytes at 4 MiB, then its old bytes at 512 KiB";
  }
}

TEST_F(MountCurrencyTest, AFileHeldOpenWhileItGrowsReadsToItsNewEnd) {
  // What `tail -f` does: the file stays open while the origin appends to it.
  const std::string first = "first-version-24-bytes!\n";
  const std::string more = "appended\n";
  origin.write("log.txt", first);
  startDaemon();
  mountWithCache();
  MountProbe& follower = newProbe();
  ASSERT_EQ(follower.open("log", mounted("log.txt")), 0);
  ASSERT_EQ(follower.pread("log", 0, 4096).runs, MountProbe::runsOf(first));
  std::ofstream(origin.path() / "log.txt", std::ios::app) << more;
  waitForChanges();
  ProbeRead grown = follower.pread("log", 0, 4096);
  EXPECT_EQ(grown.error, 0);
  EXPECT_EQ(grown.runs, MountProbe::runsOf(first + more)) << "the appended bytes read as zeros";
}

}  // namespace
}  // namespace NorvaneFiles::testing
