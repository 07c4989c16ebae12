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
using ::testing::ElementsAreArray;

// Polls are mostly made by hand on the test's own thread, so each step is settled when poll
// returns. The order of the fields matters: the poller holds on to the extension, state and
// notifier, and the notifier to the sink, so what is used is made first and destroyed last.
class ChangePollerTest : public ::testing::Test {
 protected:
  // Keeps the records of the "mount" category, each as its level, a space and its message, so
  // lines logged by other parts don't disturb an exact comparison.
  std::vector<std::string> recordsOf(const LogRecorder& log) {
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records()) {
      if (record.category == "mount") lines.push_back(record.level + " " + record.message);
    }
    return lines;
  }
  // Installs under the epoch of this moment, so the listing counts as current. A failed assertion
  // here leaves this helper but not the test that called it.
  void listRoot(std::vector<ItemPointer> items) {
    ASSERT_NE(state.install(kRootInode, std::move(items), state.epoch()), nullptr);
  }

  FakeExtension extension;
  mount::MountState state{mount::Owner{0, 0}, dateFromSecondsSince1970(0)};
  RecordingSink sink;
  mount::Notifier notifier{sink};
  mount::ChangePoller poller{extension, state, notifier};
};

// The first poll, with no anchor yet, takes a1 and asks for no changes. The second asks since a1
// and is given a2, and the third asks since a2, which shows that the anchor moved on.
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
  // Notifications wait in the notifier, so they must be flushed before the sink is looked at.
  notifier.flush();
  EXPECT_THAT(sink.sent(),
              Contains(mount::KernelNotification{Kind::entry, 0, kRootInode, "new.txt"}));
}

TEST_F(ChangePollerTest, AnExpiredAnchorDropsTheListingsAndTakesANewAnchor) {
  extension.setAnchor("a1");
  poller.poll();
  listRoot({fileItem("f", "root", "f.txt")});
  // The next poll meets the refusal of a1 and takes b1 within the same call; the poll after it
  // already asks since b1.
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
  // Three failed polls in a row must give one error line between them.
  for (int tick = 0; tick < 3; ++tick) poller.poll();
  EXPECT_NE(state.listing(kRootInode), nullptr);
  // The two good polls that follow must likewise give a single line, for the first of them.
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
  // One question for each poll: the first got no anchor, the second got a1.
  EXPECT_EQ(extension.anchorQuestions(), 2);
}

// What the poller tells the content cache, as one line per call.
class RecordingCurrency final : public mount::ContentCurrency {
 public:
  std::optional<NSFileProviderSyncAnchor> stored;
  std::vector<std::string> calls;
  // Called at the end of both drop and dropAll, so a test can look at the state of things at the
  // moment of the drop. The empty default lets tests that don't need it leave it unset.
  std::function<void()> onDrop = [] {};

  std::optional<NSFileProviderSyncAnchor> storedAnchor() const override { return stored; }
  void drop(const std::vector<ItemPointer>& updated,
            const std::vector<NSFileProviderItemIdentifier>& deleted) override {
    // Names the deleted items before the updated ones, whatever the argument order, so deleting
    // "gone" and updating "new" gives "drop gone new".
    std::string line = "drop";
    for (const auto& item : deleted) line += " " + item.rawValue();
    for (const auto& item : updated) line += " " + item->itemIdentifier().rawValue();
    calls.push_back(line);
    onDrop();
  }
  void dropAll() override {
    calls.push_back("drop all");
    onDrop();
  }
  void currentAt(const NSFileProviderSyncAnchor& anchor) override {
    calls.push_back("current at " + anchor.bytes);
  }
};

struct CurrencyCase {
  const char* name;
  std::optional<std::string> stored;  // the anchor the cache kept from an earlier run
  bool expired;                       // the daemon refuses it
  std::vector<std::string> anchorsAsked;
  // Compared in order: the drop has to come before the new anchor is noted. The other way round,
  // the cache could hold an anchor newer than the bytes it still serves.
  std::vector<std::string> calls;
};

// A stored anchor lets the very first poll ask for changes. With none stored, or one refused, it
// isn't known what changed meanwhile, so everything is dropped and the daemon's present anchor c1
// is taken.
TEST_F(ChangePollerTest, TheContentCacheFollowsTheChangesFromTheAnchorItKept) {
  const CurrencyCase cases[] = {
      {"resumed", "s1", false, {"s1"}, {"drop gone new", "current at s2"}},
      {"resumed, expired", "s1", true, {"s1"}, {"drop all", "current at c1"}},
      {"nothing kept",
       std::nullopt,
       false,
       {"c1"},
       {"drop all", "current at c1", "drop gone new", "current at s2"}},
  };
  for (const CurrencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExtension daemon;
    RecordingCurrency contents;
    contents.stored = c.stored ? std::optional(NSFileProviderSyncAnchor{*c.stored}) : std::nullopt;
    // The follower gets a pointer to contents, which is declared before it and so outlives it.
    mount::ChangePoller follower(
        daemon, state, notifier, [](std::size_t, std::size_t, bool) {}, &contents);
    daemon.setAnchor("c1");
    if (c.expired) daemon.setChangesError(expiredError());
    if (!c.expired && c.stored)
      daemon.setChanges(
          {{fileItem("new", "root", "new.txt")}, {NSFileProviderItemIdentifier("gone")}, "s2"});
    follower.poll();
    // With nothing stored, the first poll only takes c1, so it needs a second one to reach the
    // changes.
    if (!c.stored) {
      daemon.setChanges(
          {{fileItem("new", "root", "new.txt")}, {NSFileProviderItemIdentifier("gone")}, "s2"});
      follower.poll();
    }
    EXPECT_THAT(daemon.anchorsAsked(), ElementsAreArray(c.anchorsAsked));
    EXPECT_THAT(contents.calls, ElementsAreArray(c.calls));
  }
}

TEST_F(ChangePollerTest, CachedBytesAreDroppedBeforeTheKernelIsToldOfTheChange) {
  // A read between the two would put the old bytes back into the kernel's page cache for good.
  const std::pair<const char*, bool> cases[] = {{"changed", false}, {"expired", true}};
  for (const auto& [name, expired] : cases) {
    SCOPED_TRACE(name);
    FakeExtension daemon;
    RecordingSink recorder;
    mount::Notifier kernel(recorder);
    mount::MountState tree{mount::Owner{0, 0}, dateFromSecondsSince1970(0)};
    RecordingCurrency contents;
    std::vector<std::size_t> sentAtDrop;
    // Flushing inside the drop brings out what was already queued for the kernel, so the count
    // noted includes notifications not yet sent. Zero means none had been queued before the drop.
    contents.onDrop = [&] {
      kernel.flush();
      sentAtDrop.push_back(recorder.sent().size());
    };
    mount::ChangePoller follower(
        daemon, tree, kernel, [](std::size_t, std::size_t, bool) {}, &contents);
    daemon.setAnchor("a1");
    follower.poll();
    auto listing = tree.install(kRootInode, {fileItem("f", "root", "f.txt")}, tree.epoch());
    tree.enter(kRootInode, *listing, *listing->find("f.txt"));
    // The first poll had no stored anchor and so dropped everything once already; that count must
    // not be taken for the one under test.
    sentAtDrop.clear();
    if (expired) {
      daemon.setChangesError(expiredError());
      daemon.setAnchor("b1");
    } else {
      daemon.setChanges({{fileItem("f", "root", "f.txt", 10)}, {}, "a2"});
    }
    follower.poll();
    kernel.flush();
    // Without a drop there would be no first element to read on the next line.
    ASSERT_FALSE(sentAtDrop.empty());
    EXPECT_EQ(sentAtDrop.front(), 0u) << "the kernel was told before the bytes were dropped";
    // Guards against a hollow pass: the zero above proves an order only if the kernel is told
    // something afterwards.
    EXPECT_FALSE(recorder.sent().empty());
  }
}

// The answer is true if the poll applied the changes and false if it could not. The poll that
// ended before the question doesn't count, so no answer comes until the next one.
TEST_F(ChangePollerTest, AQuestionForFreshChangesIsAnsweredByAPollThatStartsAfterIt) {
  extension.setAnchor("a1");
  poller.poll();
  std::vector<bool> answers;
  poller.afterFreshChanges([&](bool applied) { answers.push_back(applied); });
  EXPECT_TRUE(answers.empty());
  extension.setChanges({{}, {}, "a2"});
  poller.poll();
  EXPECT_EQ(answers, std::vector<bool>{true});
  poller.afterFreshChanges([&](bool applied) { answers.push_back(applied); });
  extension.setChangesError(unreachableError());
  poller.poll();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  // Once stopped, the poller answers at once, and so it does for what still waits.
  poller.afterFreshChanges([&](bool applied) { answers.push_back(applied); });
  // Stopping answers the question still waiting, which is the third answer; the one asked after it
  // is the fourth. Both are false, as no poll ran for them.
  poller.stop();
  poller.afterFreshChanges([&](bool applied) { answers.push_back(applied); });
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, false}));
}

TEST_F(ChangePollerTest, TheThreadPollsAtOnceWhenAskedForFreshChanges) {
  extension.setAnchor("a1");
  extension.setChanges({{}, {}, "a1"});
  // With an hour between polls, a prompt answer can come only from the question waking the thread;
  // otherwise the wait below would hang.
  poller.start(std::chrono::hours(1));
  poller.waitForFirstAnchor();
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> answer;
  // Runs on the poller's thread, so the answer is set under the mutex. It refers to locals of this
  // test, which stay alive because the test waits for the answer before it ends.
  poller.afterFreshChanges([&](bool applied) {
    std::lock_guard lock(mutex);
    answer = applied;
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  // The predicate is checked before sleeping, so an answer that came before this line isn't
  // missed.
  answered.wait(lock, [&] { return answer.has_value(); });
  EXPECT_TRUE(*answer);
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
