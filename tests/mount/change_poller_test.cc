// Following the tree's changes: the first anchor, the changes since the kept anchor applied and
// sent to the kernel by the notifier, an expired anchor, and outages logged once.
#include "mount/change_poller.h"

#include <gmock/gmock.h>

#include "mount/recording_sink.h"
#include "support/fake_extension.h"
#include "support/log_recorder.h"
#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using mount::kRootInode;
using Kind = mount::KernelNotification::Kind;
using ::testing::Contains;
using ::testing::ElementsAre;

class ChangePollerTest : public ::testing::Test {
 protected:
  std::vector<std::string> recordsOf(const LogRecorder& log) {
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records()) {
      if (record.category == "mount") lines.push_back(record.level + " " + record.message);
    }
    return lines;
  }
  void listRoot(std::vector<ItemPointer> items) {
    ASSERT_NE(state.install(kRootInode, std::move(items), state.epoch()), nullptr);
  }

  FakeExtension extension;
  mount::MountState state{mount::Owner{0, 0}, dateFromSecondsSince1970(0)};
  RecordingSink sink;
  mount::Notifier notifier{sink};
  mount::ChangePoller poller{extension, state, notifier};
};

TEST_F(ChangePollerTest, FollowsTheChangesFromTheAnchorItKeeps) {
  extension.setAnchor("a1");
  poller.poll();
  EXPECT_TRUE(poller.hasAnchor());
  listRoot({fileItem("old", "root", "old.txt")});

  extension.setChanges({{fileItem("new", "root", "new.txt")}, {}, "a2"});
  poller.poll();
  poller.poll();

  EXPECT_THAT(extension.anchorsAsked(), ElementsAre("a1", "a2"));
  auto listing = state.listing(kRootInode);
  ASSERT_NE(listing, nullptr);
  EXPECT_NE(listing->find("new.txt"), nullptr);
  notifier.flush();
  EXPECT_THAT(sink.sent(),
              Contains(mount::KernelNotification{Kind::entry, 0, kRootInode, "new.txt"}));
}

TEST_F(ChangePollerTest, AnExpiredAnchorDropsTheListingsAndTakesANewAnchor) {
  extension.setAnchor("a1");
  poller.poll();
  listRoot({fileItem("f", "root", "f.txt")});
  extension.setChangesError(expiredError());
  extension.setAnchor("b1");
  poller.poll();
  EXPECT_EQ(state.listing(kRootInode), nullptr);
  extension.setChanges({{}, {}, "b2"});
  poller.poll();
  EXPECT_THAT(extension.anchorsAsked(), ElementsAre("a1", "b1"));
}

TEST_F(ChangePollerTest, AnOutageIsLoggedOnceAndKeepsWhatIsShown) {
  LogRecorder log;
  extension.setAnchor("a1");
  poller.poll();
  listRoot({fileItem("f", "root", "f.txt")});
  extension.setChangesError(unreachableError());
  for (int tick = 0; tick < 3; ++tick) poller.poll();
  EXPECT_NE(state.listing(kRootInode), nullptr);
  extension.setChanges({{}, {}, "a1"});
  poller.poll();
  poller.poll();
  EXPECT_THAT(recordsOf(log),
              ElementsAre("error changes unavailable (NSFileProviderErrorDomain -1004): showing "
                          "what is known until they are back",
                          "default changes available again"));
}

TEST_F(ChangePollerTest, AnAnchorTakenLateDropsTheListingsMadeWithoutOne) {
  extension.setAnchor(std::nullopt);  // the daemon is away when the mount comes up
  poller.poll();
  EXPECT_FALSE(poller.hasAnchor());
  listRoot({fileItem("f", "root", "f.txt")});
  extension.setAnchor("a1");
  poller.poll();
  EXPECT_TRUE(poller.hasAnchor());
  EXPECT_EQ(state.listing(kRootInode), nullptr);
  EXPECT_EQ(extension.anchorQuestions(), 2);
}

TEST_F(ChangePollerTest, TheThreadTakesTheFirstAnchorAndStops) {
  extension.setAnchor("a1");
  poller.start(std::chrono::milliseconds(1));
  poller.waitForFirstAnchor();
  EXPECT_TRUE(poller.hasAnchor());
  // The destructor stops the thread; a hang here is the fault.
}

}  // namespace
}  // namespace NorvaneFiles::testing
