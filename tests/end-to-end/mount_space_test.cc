// End-to-end: the mount's cache on a nearly full file system. A range read of a big file needs
// room for the range it brings, not for the whole file.
#include "end-to-end/mount_contents_fixture.h"
#include "support/patterned.h"

namespace NorvaneFiles::testing {
namespace {

class MountSpaceTest : public MountContentsTest {
 protected:
  // The mount with its cache on a file system of `size` of its own (a tmpfs in the mount's
  // namespace), whatever room the test machine has.
  void mountWithCacheOf(const std::string& size) {
    mountWithCache("1", {"/bin/sh", "-c",
                         "mount -t tmpfs -o size=" + size +
                             ",mode=0700 norvane-test \"$0\" && "
                             "exec \"$@\"",
                         cache.path().string()});
  }
};

TEST_F(MountSpaceTest, RangesOfAFileLargerThanTheRoomLeftStillRead) {
  // 5 MiB of room, a 6 MiB file: a read near its end, then at its start, then in its middle;
  // each brings one block of 1 MiB, staged then kept.
  const std::int64_t size = 6 * MiB;
  origin.write("big.bin", patterned(size));
  startDaemon();
  mountWithCacheOf("5m");
  for (const std::int64_t offset : {size - 4 * KiB, std::int64_t{0}, 3 * MiB + 100}) {
    std::string errors;
    std::optional<std::string> read = readMounted("big.bin", offset, 4 * KiB, &errors);
    EXPECT_TRUE(read == patterned(4 * KiB, offset)) << "at " << offset << ": " << errors << "\n"
                                                    << mountLogTail();
  }
  EXPECT_EQ(fetches().size(), 3u) << mountLogTail();
}

}  // namespace
}  // namespace NorvaneFiles::testing
