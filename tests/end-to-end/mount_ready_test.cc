// End-to-end: what the mount tells a service manager that started it with NOTIFY_SOCKET, as
// systemd does for the unit of Type=notify: READY=1 only once the mount point answers, from the
// mount's own process (systemd takes it only from the unit's main process), STOPPING=1 when it
// leaves, and nothing at all from a mount that could not be made.
#include <sys/stat.h>

#include "end-to-end/mount_fixture.h"
#include "support/notify_socket.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::seconds kNotificationLimit{30};

class MountReadyTest : public MountTest {
 protected:
  NotifySocket manager;
};

TEST_F(MountReadyTest, ReadyComesOnlyOnceTheMountPointAnswersAndStoppingWhenItLeaves) {
  startDaemon();
  manager.hold();
  startMount({"--poll", "1"}, {}, {manager.environment()});
  // The mount's READY=1 cannot reach the manager yet: it waits in the mount's send. Whatever the
  // mount did before sending it is done, so the mount point must answer now.
  ProgramRun root = onMount({"stat", "-c", "%i %F", mounted()});
  ASSERT_EQ(root.status, 0) << root.errors << mountProgram->errors();
  EXPECT_THAT(root.lines, ::testing::ElementsAre("1 directory"));
  ProgramRun listing = onMount({"ls", mounted()});
  EXPECT_EQ(listing.status, 0) << listing.errors;

  manager.release();
  std::optional<Notification> ready = manager.next(kNotificationLimit);
  ASSERT_TRUE(ready) << "no READY=1; the mount's errors:\n" << mountProgram->errors();
  EXPECT_THAT(ready->text + "\n", HasSubstr("READY=1\n"));
  EXPECT_THAT(ready->text, HasSubstr("STATUS=Serving the tree at " + mountPoint.path().string()));
  EXPECT_EQ(ready->sender, mountProgram->pid());

  mountProgram->signal(SIGTERM);
  std::optional<Notification> stopping = manager.next(kNotificationLimit);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->text, "STOPPING=1");
  EXPECT_EQ(stopping->sender, mountProgram->pid());
  EXPECT_EQ(nextEvent(), (json::object{{"unmounted", mountPoint.path().string()}}));
  EXPECT_EQ(mountProgram->wait(), 0) << mountProgram->errors();
  EXPECT_FALSE(manager.next(std::chrono::milliseconds(0))) << "a message after STOPPING=1";
}

TEST_F(MountReadyTest, AMountThatCannotBeMadeNeverSaysItIsReady) {
  // The mount point is a file, so the mount fails before it reaches the kernel.
  std::filesystem::path file = mountPoint.write("a-file", "");
  ChildProcess mount(filesProgram, {"mount", file.string()}, home, {manager.environment()});
  EXPECT_EQ(mount.readAll(), "");
  EXPECT_EQ(mount.wait(), 1);
  EXPECT_THAT(mount.errors(), HasSubstr("is not a folder"));
  // It has ended: anything it sent is in the queue already.
  EXPECT_FALSE(manager.next(std::chrono::milliseconds(0)));
}

TEST_F(MountReadyTest, AManagerThatCannotBeReachedLeavesTheMountServing) {
  startDaemon();
  startMount({"--poll", "1"}, {}, {"NOTIFY_SOCKET=" + mountPoint.path().string() + "-nothing"});
  ProgramRun read = onMount({"cat", mounted("notes.txt")});
  EXPECT_EQ(read.status, 0) << read.errors;
  EXPECT_THAT(read.lines, ::testing::ElementsAre("some notes"));
  mountProgram->signal(SIGTERM);
  EXPECT_EQ(nextEvent(), (json::object{{"unmounted", mountPoint.path().string()}}));
  EXPECT_EQ(mountProgram->wait(), 0) << mountProgram->errors();
  EXPECT_THAT(mountProgram->errors(), HasSubstr("cannot tell the service manager"));
}

}  // namespace
}  // namespace NorvaneFiles::testing
