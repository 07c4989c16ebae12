// End-to-end: the mount under load. Many reads waiting on a slow daemon leave the mount free to
// list a folder: a listing never queues behind downloads.
#include <csignal>

#include "end-to-end/mount_contents_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::Optional;
using ::testing::UnorderedElementsAre;

using MountLoadTest = MountContentsTest;

TEST_F(MountLoadTest, AFolderListsWhileManyReadsWaitOnASlowDaemon) {
  constexpr int kReaders = 70;
  // The reads the kernel passes on at once (the mount's max_background): once that many fetches
  // are asked for or wait their turn in the mount, every reader that can be waiting on the
  // daemon is.
  constexpr std::size_t kReadsPassedOn = 64;
  // Sparse files: only the block each reader asks for is ever copied, slowly.
  for (int n = 0; n < kReaders; ++n) {
    std::filesystem::path file = origin.write("slow " + std::to_string(n) + ".bin", "");
    std::filesystem::resize_file(file, 4 * MiB);
  }
  origin.write("other/first.txt", "1");
  origin.write("other/second.txt", "2");
  origin.write("other/third.txt", "3");
  startDaemon({"--throttle", "16384"});  // a block takes more than a minute
  mountWithCache();
  ASSERT_TRUE(listMounted());

  std::vector<ChildProcess*> readers;
  for (int n = 0; n < kReaders; ++n) {
    readers.push_back(&startReader(
        "/usr/bin/timeout", {"100", "dd", "if=" + mounted("slow " + std::to_string(n) + ".bin"),
                             "of=/dev/null", "bs=1M", "count=1", "iflag=direct"}));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto readsWaiting = [&] {
    return fetches().size() + countOf(mountProgram->errors(), "fetches are under way");
  };
  while (readsWaiting() < kReadsPassedOn && std::chrono::steady_clock::now() < deadline) {
    onMount({"stat", mounted()});  // paces the wait on the mount's own answers
  }
  ASSERT_GE(readsWaiting(), kReadsPassedOn)
      << "the readers did not start their fetches: " << mountLogTail();

  // The probe answers within its limit or fails the test; ls, killed by its timeout while the
  // mount has not answered, would keep its output open until the mount is gone.
  MountProbe& lister = newProbe();
  ASSERT_EQ(lister.opendir("other", mounted("other")), 0)
      << "opening a folder while " << fetches().size() << " fetches wait on the daemon";
  EXPECT_THAT(lister.readdir("other"),
              Optional(UnorderedElementsAre("first.txt", "second.txt", "third.txt")));
  EXPECT_THAT(listMounted("other"),
              Optional(UnorderedElementsAre("first.txt", "second.txt", "third.txt")));

  // The readers are interrupted (`timeout` passes the signal on to dd), then the mount ends
  // cleanly; the readers are reaped once it is gone.
  for (ChildProcess* reader : readers) reader->signal(SIGTERM);
  stopMount();
}

TEST_F(MountLoadTest, TheMountLeavesOnASignalWhileReadsWaitAndTheirFilesChange) {
  // A read waiting on a slow fetch holds the file's pages; the change to that file makes the
  // mount drop them, which waits for the read. The way out must answer the read first.
  std::filesystem::path slow = origin.write("slow.bin", "");
  std::filesystem::resize_file(slow, 4 * MiB);
  startDaemon({"--throttle", "16384"});  // a block takes more than a minute
  mountWithCache();
  ChildProcess& reader = startReader("/usr/bin/timeout", {"100", "cat", mounted("slow.bin")});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fetches().empty() && std::chrono::steady_clock::now() < deadline) {
    onMount({"stat", mounted()});  // paces the wait on the mount's own answers
  }
  ASSERT_FALSE(fetches().empty()) << mountLogTail();
  std::string changed(4 * MiB, 'c');
  overwriteInPlace(slow, changed);
  waitForChanges();
  mountProgram->signal(SIGTERM);
  std::optional<json::object> last;
  while (std::optional<json::object> event = nextEvent()) last = event;
  EXPECT_EQ(last, (json::object{{"unmounted", mountPoint.path().string()}})) << mountLogTail();
  EXPECT_EQ(mountProgram->wait(), 0);
  mountProgram.reset();
  EXPECT_NE(reader.wait(), 0) << "the read was answered with an error, not bytes";
}

}  // namespace
}  // namespace NorvaneFiles::testing
