// End-to-end: the mount's cache within its bound. Files read one after the other leave at most
// the bound cached, the most recently read kept and an open file untouched; an evicted file
// reads right again; a cache on a full file system makes room for the read that needs it. The
// root's status attribute tells what is held.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "end-to-end/mount_contents_fixture.h"
#include "support/patterned.h"

namespace NorvaneFiles::testing {
namespace {

std::string fileName(int index) { return "f" + std::to_string(100 + index).substr(1) + ".bin"; }

class MountCacheBoundTest : public MountContentsTest {
 protected:
  void writeFiles(int count, std::int64_t size) {
    for (int i = 0; i < count; ++i) origin.write(fileName(i), patterned(size, i));
  }
  json::object status() {
    ProgramRun run = onMount({"getfattr", "--only-values", "-n", "user.norvane.status", mounted()});
    EXPECT_EQ(run.status, 0) << run.errors;
    if (run.lines.empty()) return {};
    json::value value = parseJSON(run.lines[0]);
    EXPECT_TRUE(value.is_object()) << run.lines[0];
    return value.is_object() ? value.as_object() : json::object{};
  }
  // The mount with its cache on a tmpfs of `size` of its own (in the mount's namespace), with no
  // free space asked for: what does not fit meets a full disk.
  void mountOnCacheFileSystemOf(const std::string& size) {
    startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-min-free", "0"},
               {"/bin/sh", "-c",
                "mount -t tmpfs -o size=" + size + ",mode=0700 norvane-test \"$0\" && exec \"$@\"",
                cache.path().string()});
  }
  std::int64_t cacheUsed() {
    return status()["cache"].as_object()["used"].to_number<std::int64_t>();
  }
  // Waits until the bound's check after the last read has run: the status says the cache is
  // within `bound` (fails after 30 seconds).
  void waitWithin(std::int64_t bound) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cacheUsed() > bound) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "the cache stayed over its bound: " << json::serialize(status()) << "\n"
          << mountLogTail();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The disk the cache's data files take, read from the files themselves.
  std::int64_t dataOnDisk() {
    std::int64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cache.path() / "items")) {
      struct stat status {};
      if (entry.path().extension() == ".data" && ::stat(entry.path().c_str(), &status) == 0) {
        bytes += std::int64_t{status.st_blocks} * 512;
      }
    }
    return bytes;
  }
};

TEST_F(MountCacheBoundTest, FilesReadOneAfterAnotherLeaveTheBoundCachedTheNewestKept) {
  constexpr int kFiles = 16;
  constexpr std::int64_t kSize = 4 * MiB;  // 64 MiB in all, four times the bound
  constexpr std::int64_t kBound = 16 * MiB;
  writeFiles(kFiles, kSize);
  startDaemon();
  startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-max", "16M"});

  // The first file stays open while all the others are read.
  MountProbe& probe = newProbe();
  ASSERT_EQ(probe.open("held", mounted(fileName(0))), 0);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(readMounted(fileName(i), 0, kSize) == patterned(kSize, i)) << i << mountLogTail();
  }
  waitWithin(kBound);
  EXPECT_LE(dataOnDisk(), kBound);
  EXPECT_EQ(attribute(fileName(0), "user.norvane.state"), "materialized") << "it is open";
  EXPECT_EQ(attribute(fileName(kFiles - 1), "user.norvane.state"), "materialized");
  EXPECT_EQ(attribute(fileName(kFiles - 2), "user.norvane.state"), "materialized");
  EXPECT_EQ(attribute(fileName(1), "user.norvane.state"), "dataless");

  // An evicted file is fetched again, and reads right.
  const std::size_t before = fetches().size();
  ASSERT_TRUE(readMounted(fileName(1), 0, kSize) == patterned(kSize, 1));
  EXPECT_GT(fetches().size(), before);
  EXPECT_EQ(probe.close("held"), 0);
  waitWithin(kBound);
}

TEST_F(MountCacheBoundTest, AfterAKillTheNextStartCountsWhatIsHeldAndKeepsTheBound) {
  constexpr int kFiles = 6;
  writeFiles(kFiles, 2 * MiB);
  startDaemon();
  const std::vector<std::string> options = {"--poll",      "1", "--cache", cache.path().string(),
                                            "--cache-max", "8M"};
  startMount(options);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readMounted(fileName(i), 0, 2 * MiB) == patterned(2 * MiB, i)) << mountLogTail();
  }
  // Killed at once: the last bytes' records may not be written; whatever is on the disk is
  // counted by the next start, from the files.
  mountProgram->signal(SIGKILL);
  mountProgram->wait();
  mountProgram.reset();
  startMount(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!status()["measured"].as_bool()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << mountLogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cacheUsed(), dataOnDisk());
  for (int i = 3; i < kFiles; ++i) {
    ASSERT_TRUE(readMounted(fileName(i), 0, 2 * MiB) == patterned(2 * MiB, i)) << mountLogTail();
  }
  waitWithin(8 * MiB);
  EXPECT_LE(dataOnDisk(), 8 * MiB);
  EXPECT_EQ(attribute(fileName(kFiles - 1), "user.norvane.state"), "materialized");
  EXPECT_EQ(attribute(fileName(0), "user.norvane.state"), "dataless") << "the oldest went";
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(readMounted(fileName(i), 0, 2 * MiB) == patterned(2 * MiB, i)) << i;
  }
}

TEST_F(MountCacheBoundTest, PinnedFilesMayPassTheBoundAndGoOnceUnpinned) {
  for (int i = 0; i < 5; ++i) origin.write("p/" + fileName(i), patterned(2 * MiB, i));
  startDaemon();
  startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-max", "8M"});
  ProgramRun pinned = onMount({"setfattr", "-n", "user.norvane.pin", "-v", "1", mounted("p")});
  ASSERT_EQ(pinned.status, 0) << pinned.errors;
  // 10 MiB pinned under an 8 MiB bound: all kept.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (json::object now = status(); now["items"].as_object()["pinned"] != json::value(5) ||
                                    now["pinnedBytesMissing"] != json::value(0);
       now = status()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << json::serialize(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(cacheUsed(), 10 * MiB);
  // Unpinned, they may go: the bound is kept again with no read to set it off.
  ProgramRun unpinned = onMount({"setfattr", "-n", "user.norvane.pin", "-v", "0", mounted("p")});
  ASSERT_EQ(unpinned.status, 0) << unpinned.errors;
  waitWithin(8 * MiB);
}

TEST_F(MountCacheBoundTest, TheRootsStatusTellsWhatIsHeld) {
  writeFiles(3, MiB);
  origin.write("part.bin", patterned(8 * MiB));
  startDaemon();
  startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-max", "100M",
              "--cache-min-free", "0"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readMounted(fileName(i), 0, MiB) == patterned(MiB, i));
  ASSERT_TRUE(readMounted("part.bin", 0, 4 * KiB) == patterned(4 * KiB));
  // The bytes' records are written behind the reads: wait until all four are counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json::object now = status();
  while (now["items"].as_object()["partial"] != json::value(1)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << json::serialize(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = status();
  }
  json::object& cacheStatus = now["cache"].as_object();
  EXPECT_EQ(cacheStatus["max"], json::value(100 * MiB));
  EXPECT_EQ(cacheStatus["minFree"], json::value(0));
  EXPECT_GE(cacheStatus["used"].to_number<std::int64_t>(), 3 * MiB);
  EXPECT_EQ(now["items"].as_object()["materialized"], json::value(3));
  EXPECT_EQ(now["items"].as_object()["pinned"], json::value(0));
  EXPECT_EQ(now["pinnedBytesMissing"], json::value(0));
  EXPECT_EQ(now["daemon"], json::value("reachable"));
  EXPECT_TRUE(now["anchor"].is_string()) << json::serialize(now);
  EXPECT_TRUE(now["lastPoll"].is_int64()) << json::serialize(now);
  EXPECT_TRUE(now["downloads"].is_array());
}

TEST_F(MountCacheBoundTest, TheStatusCommandShowsTheRunningMountsStatus) {
  writeFiles(2, MiB);
  startDaemon();
  startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-max", "64M"});
  ASSERT_TRUE(readMounted(fileName(0), 0, MiB) == patterned(MiB, 0));
  ProgramRun asJson = onMount({filesProgram.string(), "status", mounted(), "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.errors;
  ASSERT_EQ(asJson.lines.size(), 1u);
  json::value parsed = parseJSON(asJson.lines[0]);
  ASSERT_TRUE(parsed.is_object()) << asJson.lines[0];
  EXPECT_EQ(parsed.as_object().at("cache").as_object().at("max"), json::value(64 * MiB));
  ProgramRun forPeople = onMount({filesProgram.string(), "status", mounted()});
  ASSERT_EQ(forPeople.status, 0) << forPeople.errors;
  ASSERT_FALSE(forPeople.lines.empty());
  EXPECT_THAT(forPeople.lines[0], ::testing::StartsWith("Cache: "));
  EXPECT_THAT(forPeople.lines[0], ::testing::HasSubstr(" of "));
  // The commands for people set the mount's attributes.
  ProgramRun pinned = onMount({filesProgram.string(), "pin", mounted(fileName(1))});
  ASSERT_EQ(pinned.status, 0) << pinned.errors;
  EXPECT_EQ(attribute(fileName(1), "user.norvane.pin"), "1");
  ProgramRun evicted = onMount({filesProgram.string(), "evict", mounted(fileName(1))});
  EXPECT_EQ(evicted.status, 1);
  EXPECT_THAT(evicted.errors, ::testing::HasSubstr("Operation not permitted"));
}

TEST_F(MountCacheBoundTest, TheStatusNamesEachDownloadUnderWayByItsPath) {
  origin.write("sub/slow.bin", patterned(16 * MiB));
  startDaemon({"--throttle", "262144"});  // a block takes four seconds
  mountWithCache();
  ASSERT_TRUE(listMounted("sub"));
  startReader("/usr/bin/dd",
              {"if=" + mounted("sub/slow.bin"), "of=/dev/null", "bs=1M", "iflag=direct"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json::array downloads;
  while (downloads.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << mountLogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    downloads = status()["downloads"].as_array();
  }
  ASSERT_EQ(downloads.size(), 1u) << json::serialize(downloads);
  json::object& download = downloads[0].as_object();
  EXPECT_EQ(download["path"], json::value("sub/slow.bin"));
  EXPECT_EQ(download["total"], json::value(16 * MiB));
  EXPECT_EQ(download["id"], json::value(attribute("sub/slow.bin", "user.norvane.id")));
  EXPECT_GE(download["done"].to_number<std::int64_t>(), 0);
  EXPECT_GE(download["bytesPerSecond"].to_number<std::int64_t>(), 0);
}

TEST_F(MountCacheBoundTest, AFullCacheFileSystemMakesRoomForTheRead) {
  // 12 MiB of room and no bound short of it: each 4 MiB file fits only once older ones go.
  constexpr int kFiles = 5;
  constexpr std::int64_t kSize = 4 * MiB;
  writeFiles(kFiles, kSize);
  startDaemon();
  mountOnCacheFileSystemOf("12m");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kFiles; ++i) {
      std::string errors;
      EXPECT_TRUE(readMounted(fileName(i), 0, kSize, &errors) == patterned(kSize, i))
          << i << ": " << errors << "\n"
          << mountLogTail();
    }
  }
  EXPECT_NE(mountProgram->errors().find("the disk was full: evicted"), std::string::npos)
      << mountLogTail();
}

TEST_F(MountCacheBoundTest, WithEverythingPinnedAFullDiskGivesENOSPCAndNoWrongByte) {
  // 12 MiB of room, 16 MiB pinned: not everything fits, and nothing may be evicted.
  constexpr int kFiles = 4;
  constexpr std::int64_t kSize = 4 * MiB;
  writeFiles(kFiles, kSize);
  startDaemon();
  mountOnCacheFileSystemOf("12m");
  ProgramRun pinned = onMount({"setfattr", "-n", "user.norvane.pin", "-v", "1", mounted()});
  ASSERT_EQ(pinned.status, 0) << pinned.errors;
  int full = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string errors;
    std::optional<std::string> read = readMounted(fileName(i), 0, kSize, &errors);
    if (read) {
      EXPECT_TRUE(read == patterned(kSize, i)) << i << "\n" << mountLogTail();
    } else {
      EXPECT_NE(errors.find("No space left on device"), std::string::npos) << i << ": " << errors;
      ++full;
    }
  }
  EXPECT_GT(full, 0) << "16 MiB cannot all be kept in 12 MiB";
  // The pinned downloads wait for room, rather than try every file again at every poll.
  auto count = [&](const std::string& what) { return countOf(mountProgram->errors(), what); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count("pinned files wait for room") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << mountLogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::size_t failures = count("cannot download pinned");
  json::value polled = status()["lastPoll"];
  for (int polls = 0; polls < 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << mountLogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    json::value now = status()["lastPoll"];
    if (now != polled) ++polls, polled = now;
  }
  EXPECT_EQ(count("cannot download pinned"), failures) << mountLogTail();
  // The mount still serves what it holds.
  for (int i = 0; i < kFiles; ++i) {
    if (attribute(fileName(i), "user.norvane.state") != "materialized") continue;
    EXPECT_TRUE(readMounted(fileName(i), 0, kSize) == patterned(kSize, i)) << i;
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
