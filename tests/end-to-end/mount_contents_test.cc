// End-to-end: file contents through `norvane-files mount`, brought in range by range into the
// content cache, read by ordinary programs.
#include <algorithm>

#include "end-to-end/mount_contents_fixture.h"
#include "mount/range_record.h"
#include "support/patterned.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::HasSubstr;

// The sizes sit on the edges where range arithmetic can slip: nothing at all, a single byte, one
// byte short of a 4096-byte page, exactly one 1 MiB block, one byte more than a block, and several
// blocks with a partial last one.
TEST_F(MountContentsTest, EveryFileReadsBackAsTheOrigin) {
  origin.write("empty", "");
  origin.write("one byte", "x");
  origin.write("a page less one.bin", patterned(4095));
  origin.write("tree/one block.bin", patterned(MiB));
  origin.write("tree/deeper/a block and a byte.bin", patterned(MiB + 1));
  origin.write("tree/deeper/several blocks.bin", patterned(5 * MiB + 12345));
  startDaemon();
  mountWithCache();

  // A recursive diff exits with 0 only if both trees hold the same names and the same bytes, so a
  // missing or extra file fails here as well as a wrong byte.
  ProgramRun diff = onMount({"diff", "-r", origin.path().string(), mounted()});
  EXPECT_EQ(diff.status, 0) << diff.errors << "\n" << mountProgram->errors();
  EXPECT_EQ(attribute("tree/deeper/several blocks.bin", "user.norvane.state"), "materialized");
  EXPECT_EQ(attribute("empty", "user.norvane.state"), "materialized");
  // stat counts 512-byte units, rounded up: 5 MiB + 12345 is 5255225 bytes, which is 10264 units
  // and 57 bytes over, so 10265.
  EXPECT_EQ(blocksOf("tree/deeper/several blocks.bin"), (5 * MiB + 12345 + 511) / 512);

  // Read again past the page cache: from the content cache, with no fetch.
  std::size_t fetched = fetches().size();
  // A failed dd gives an empty optional, which never equals the expected string, so a read error
  // fails this check too.
  EXPECT_EQ(readMounted("tree/deeper/several blocks.bin", 0, 5 * MiB + 12345),
            patterned(5 * MiB + 12345));
  EXPECT_EQ(fetches().size(), fetched);
  EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "staging"));
}

TEST_F(MountContentsTest, AReadDeepIntoALargeFileBringsOnlyTheBlocksItCovers) {
  origin.write("large.bin", patterned(64 * MiB));
  startDaemon();
  mountWithCache();
  EXPECT_EQ(attribute("large.bin", "user.norvane.state"), "dataless");
  EXPECT_EQ(blocksOf("large.bin"), 0);

  // The 100 bytes past the boundary show the rounding: the read covers 60 MiB + 100 to 60 MiB +
  // 4196, inside one block, so the fetch must start at 60 MiB and be 1 MiB long.
  const std::int64_t offset = 60 * MiB + 100;
  EXPECT_EQ(readMounted("large.bin", offset, 4 * KiB), patterned(4 * KiB, offset));
  std::vector<Fetch> asked = fetches();
  // Stops the test unless there is exactly one fetch, since the lines below index the first
  // element.
  ASSERT_EQ(asked.size(), 1u) << mountProgram->errors();
  EXPECT_EQ(asked[0].start, 60 * MiB);
  EXPECT_EQ(asked[0].length, MiB);

  EXPECT_EQ(attribute("large.bin", "user.norvane.state"), "partial 1048576 of 67108864");
  EXPECT_EQ(blocksOf("large.bin"), MiB / 512);

  // The same bytes again, and others of the block: nothing asked of the daemon.
  EXPECT_EQ(readMounted("large.bin", offset, 4 * KiB), patterned(4 * KiB, offset));
  // These bytes start before the first read did, so they can come from the cache only if the whole
  // block was kept, not just the 4 KiB asked for.
  EXPECT_EQ(readMounted("large.bin", 60 * MiB, 4 * KiB), patterned(4 * KiB, 60 * MiB));
  EXPECT_EQ(fetches().size(), 1u);

  // The record says the same once the mount has put it on the disk (at the latest when it ends).
  std::string identifier = attribute("large.bin", "user.norvane.id");
  // The identifier had to be read first, because attributes are only reachable while the mount
  // runs.
  stopMount();
  std::optional<mount::RangeRecord> record =
      mount::decodeRecord(readFile(cache.path() / "items" / (identifier + ".ranges")));
  ASSERT_TRUE(record);
  // A range is written as start and end, not start and length: the single block fetched is 60 MiB
  // up to 61 MiB.
  EXPECT_EQ(record->present.ranges(), (std::vector<mount::ByteRange>{{60 * MiB, 61 * MiB}}));
}

// Windows of 1, 4, 16 and 64 MiB cover 85 MiB, and a fifth takes the remaining 171, so five
// fetches are enough and the limit of 8 leaves three spare.
TEST_F(MountContentsTest, ASequentialReadOfALargeFileNeedsFewFetches) {
  origin.write("huge.bin", patterned(256 * MiB));
  startDaemon();
  mountWithCache();
  ProgramRun cmp = onMount({"cmp", (origin.path() / "huge.bin").string(), mounted("huge.bin")});
  EXPECT_EQ(cmp.status, 0) << cmp.errors;
  // Windows that grow fourfold from one block: log4(256) + 1 fetches, and a little slack for
  // the kernel's reads arriving out of order.
  EXPECT_LE(fetches().size(), 8u) << mountProgram->errors();
  EXPECT_EQ(attribute("huge.bin", "user.norvane.state"), "materialized");
}

TEST_F(MountContentsTest, ConcurrentReadersOfOneFileFetchEachRangeOnce) {
  origin.write("shared.bin", patterned(24 * MiB));
  startDaemon();
  mountWithCache();
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/timeout",
        std::vector<std::string>{"30", "cmp", (origin.path() / "shared.bin").string(),
                                 mounted("shared.bin")},
        home));
  }
  // Every reader is waited for before the log is read, so the list of fetches is complete. The 30
  // s timeout turns a hung reader into a failed status instead of a test that never ends.
  for (auto& reader : readers) EXPECT_EQ(reader->wait(), 0) << reader->errors();

  // Each fetch brings bytes that no other brings: past the end of every fetch before it. (A
  // read-ahead window asks from the first byte, which every fetch copies anyway, so that its
  // staging file can be taken whole; what it adds is still only the window.)
  std::vector<Fetch> asked = fetches();
  ASSERT_FALSE(asked.empty());
  // Sorted by end rather than by start, because windows asked from byte 0 would otherwise all come
  // first, whatever they add. Fetches of 0–1, 0–5 and 5–21 MiB then line up as steps that each
  // reach further.
  std::sort(asked.begin(), asked.end(),
            [](const Fetch& a, const Fetch& b) { return a.start + a.length < b.start + b.length; });
  for (std::size_t i = 1; i < asked.size(); ++i) {
    std::int64_t previousEnd = asked[i - 1].start + asked[i - 1].length;
    EXPECT_GT(asked[i].start + asked[i].length, previousEnd)
        << "bytes fetched twice: " << mountProgram->errors();
    // A fetch from byte 0 may overlap earlier ones; any other must begin at or after the previous
    // end. After 0–5 MiB, a fetch of 0–21 passes but one of 3–6 fails.
    if (asked[i].start != 0) {
      EXPECT_GE(asked[i].start, previousEnd) << "bytes fetched twice: " << mountProgram->errors();
    }
  }
}

TEST_F(MountContentsTest, AnOriginFileChangedWhileMountedReadsBackWithItsNewContents) {
  origin.write("doc.txt", "the first version\n");
  startDaemon();
  mountWithCache();
  ProgramRun before = onMount({"cat", mounted("doc.txt")});
  ASSERT_EQ(before.lines, std::vector<std::string>{"the first version"});

  origin.write("doc.txt", "an other version\n");  // the same size: only the changes tell
  // Without this wait the second cat could run before the next poll and still be given the old
  // contents.
  waitForChanges();
  ProgramRun after = onMount({"cat", mounted("doc.txt")});
  EXPECT_EQ(after.lines, std::vector<std::string>{"an other version"}) << mountProgram->errors();
}

TEST_F(MountContentsTest, ARestartedMountReusesWhatDidNotChange) {
  origin.write("kept.bin", patterned(8 * MiB));
  origin.write("changed.bin", patterned(8 * MiB));
  startDaemon();
  mountWithCache();
  ASSERT_EQ(readMounted("kept.bin", 5 * MiB, 4 * KiB), patterned(4 * KiB, 5 * MiB));
  ASSERT_EQ(readMounted("changed.bin", 5 * MiB, 4 * KiB), patterned(4 * KiB, 5 * MiB));
  // The mount is stopped before the origin changes, so the next one has to find the difference by
  // itself when it starts.
  stopMount();

  std::string changed = patterned(8 * MiB);
  // Flips the first byte of the very range that was cached, leaving the size alone, so stale bytes
  // would show up in the read below.
  changed[5 * MiB] = static_cast<char>(~changed[5 * MiB]);
  origin.write("changed.bin", changed);
  mountWithCache();
  EXPECT_EQ(attribute("kept.bin", "user.norvane.state"), "partial 1048576 of 8388608");
  EXPECT_EQ(readMounted("kept.bin", 5 * MiB, 4 * KiB), patterned(4 * KiB, 5 * MiB));
  // The log is that of the new mount process, so the two fetches made before the restart don't
  // count.
  EXPECT_TRUE(fetches().empty()) << mountProgram->errors();
  EXPECT_EQ(readMounted("changed.bin", 5 * MiB, 4 * KiB), changed.substr(5 * MiB, 4 * KiB));
  EXPECT_EQ(fetches().size(), 1u);
}

TEST_F(MountContentsTest, WithoutTheDaemonPresentBytesReadAndMissingOnesFailAtOnce) {
  origin.write("large.bin", patterned(8 * MiB));
  startDaemon();
  mountWithCache();
  ASSERT_EQ(readMounted("large.bin", 0, 4 * KiB), patterned(4 * KiB));
  stopDaemon();

  // Bytes 100 to 4196 lie in the first block, which the read before the daemon stopped had brought
  // in.
  EXPECT_EQ(readMounted("large.bin", 100, 4 * KiB), patterned(4 * KiB, 100));
  std::string errors;
  ProgramRun missing =
      onMount({"timeout", "3", "dd", "if=" + mounted("large.bin"), "of=/dev/null", "bs=4096",
               "iflag=direct,skip_bytes", "skip=" + std::to_string(6 * MiB), "count=1"});
  EXPECT_NE(missing.status, 0);
  // timeout exits with 124 when it has to end the command, which tells a read that hangs from one
  // that fails.
  EXPECT_NE(missing.status, 124) << "the read waited instead of failing";
  EXPECT_THAT(missing.errors, HasSubstr("Input/output error"));
}

TEST_F(MountContentsTest, AReaderKilledMidFetchLeavesNoStagingFileAndAConsistentRecord) {
  origin.write("slow.bin", patterned(16 * MiB));
  startDaemon({"--throttle", "262144"});  // a block takes four seconds
  mountWithCache();
  ProgramRun killed = onMount({"timeout", "-s", "KILL", "1", "dd", "if=" + mounted("slow.bin"),
                               "of=/dev/null", "bs=1M", "count=4", "iflag=direct"});
  // 137 is 128 + 9, death by SIGKILL, and so also proof that dd was still reading when the second
  // was up.
  EXPECT_EQ(killed.status, 137);
  stopMount();

  EXPECT_TRUE(std::filesystem::is_empty(cache.path() / "staging"));
  // The mount has ended by now, so nothing changes the folder during the scan. A cache without any
  // record passes: what matters is that whatever a record claims is true.
  for (const auto& entry : std::filesystem::directory_iterator(cache.path() / "items")) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
    if (!name.ends_with(".ranges")) continue;
    std::optional<mount::RangeRecord> record = mount::decodeRecord(readFile(entry.path()));
    ASSERT_TRUE(record) << name;
    for (const mount::ByteRange& range : record->present.ranges()) {
      std::filesystem::path data = entry.path();
      data.replace_extension(".data");
      // The data file must hold the right bytes for each range recorded as present; a file that
      // ends too early gives a shorter string and fails the comparison.
      EXPECT_EQ(readFile(data).substr(range.start, range.length()),
                patterned(range.length(), range.start));
    }
  }
}

TEST_F(MountContentsTest, ACacheFolderThatIsALinkIsRefusedBeforeAnythingIsWrittenThrough) {
  const std::filesystem::path link = pieces.path() / "cache-link";
  std::filesystem::create_directory_symlink(cache.path(), link);
  // Runs the program directly instead of through mountWithCache, because it is expected to exit
  // with an error rather than stay mounted.
  ProgramRun refused =
      onMount({NORVANE_FILES_PROGRAM, "mount", mountPoint.path().string(), "--cache", link});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.errors, HasSubstr("norvane-files: cannot mount: "));
  EXPECT_THAT(refused.errors, HasSubstr("/cache-link is a link, not a folder"));
  // This looks at the folder the link points to, where anything written through the link would
  // have landed.
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

}  // namespace
}  // namespace NorvaneFiles::testing
