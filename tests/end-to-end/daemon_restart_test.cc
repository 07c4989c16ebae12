// End-to-end: the daemon program stopped (SIGTERM, SIGKILL) and started again over the same
// origin keeps its anchors, reports exactly what changed while it was down, expires what it
// cannot answer for, and starts afresh from a damaged state file.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "end-to-end/daemon_restart_fixture.h"
#include "support/rewrite_in_place.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

TEST_F(DaemonRestartTest, WhatChangedWhileTheDaemonWasDownIsReportedExactlyFromAnAnchorBefore) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const std::filesystem::path round = origin.path() / ("round-" + std::to_string(signal));
    for (const char* name : {"gone.txt", "rename-me.txt", "sub/move-me.txt", "old/one.txt",
                             "old/deeper/two.txt", "still.txt"}) {
      origin.write(round / name, name);
    }
    origin.write(round / "edit.bin", std::string(4096, 'e'));
    startDaemon();
    const std::string anchor = anchorNow();
    auto id = [&](const char* name) { return inodeOf(round / name); };
    const std::set<std::string> deleted = {id("gone.txt"), id("old"), id("old/one.txt"),
                                           id("old/deeper"), id("old/deeper/two.txt")};
    const std::string renamed = id("rename-me.txt"), moved = id("sub/move-me.txt"),
                      edited = id("edit.bin");
    stopDaemon(signal);

    // Made first: a file made after a removal may take the inode, and so the id, of what went.
    const std::string created = inodeOf(origin.write(round / "sub/new.txt", "new"));
    std::filesystem::remove(round / "gone.txt");
    std::filesystem::rename(round / "rename-me.txt", round / "renamed.txt");
    std::filesystem::rename(round / "sub/move-me.txt", round / "moved.txt");
    rewriteKeepingSizeAndTimes(round / "edit.bin");
    std::filesystem::remove_all(round / "old");

    startDaemon();
    std::optional<Changes> changes = changesFrom(anchor);
    ASSERT_TRUE(changes) << "the anchor given before the restart was refused\n" << daemon->errors();
    EXPECT_THAT(changes->updated,
                UnorderedElementsAreArray(std::set{created, renamed, moved, edited}));
    EXPECT_THAT(changes->deleted, UnorderedElementsAreArray(deleted));
    // And nothing since.
    std::optional<Changes> after = changesFrom(changes->anchor);
    ASSERT_TRUE(after);
    EXPECT_THAT(after->updated, IsEmpty());
    EXPECT_THAT(after->deleted, IsEmpty());
    stopDaemon();
  }
  // One state file for the origin, beside the configuration file.
  EXPECT_THAT(stateFiles(home, "state-", ".db"), ::testing::SizeIs(1));
}

TEST_F(DaemonRestartTest, AnAnchorOfAnotherStateOrOlderThanTheJournalIsExpired) {
  const std::string first = (staging.path() / "first.db").string();
  const std::string second = (staging.path() / "second.db").string();
  startDaemon({"--state", first, "--journal-size", "2"});
  const std::string anchor = anchorNow();
  stopDaemon();

  startDaemon({"--state", second});
  std::string refusal;
  EXPECT_FALSE(changesFrom(anchor, &refusal));
  EXPECT_EQ(refusal, "expired");
  stopDaemon();

  startDaemon({"--state", first, "--journal-size", "2"});
  EXPECT_TRUE(changesFrom(anchor)) << "nothing changed: the anchor is as good as before";
  stopDaemon();
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) origin.write(name, name);
  startDaemon({"--state", first, "--journal-size", "2"});
  refusal.clear();
  EXPECT_FALSE(changesFrom(anchor, &refusal)) << "three changes do not fit a journal of two";
  EXPECT_EQ(refusal, "expired");
  EXPECT_TRUE(changesFrom(anchorNow()));
}

TEST_F(DaemonRestartTest, ADamagedStateFileGivesANewInstanceAndALogRecordNotACrash) {
  struct Case {
    const char* what;
    off_t offset;
  };
  const Case cases[] = {{"its header", 0}, {"its pages", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startDaemon();
    const std::string anchor = anchorNow();
    stopDaemon();
    std::vector<std::filesystem::path> state = stateFiles(home, "state-", ".db");
    ASSERT_THAT(state, ::testing::SizeIs(1));
    ASSERT_GT(std::filesystem::file_size(state[0]), static_cast<std::uintmax_t>(c.offset + 4096));
    {
      UniqueFd file(::open(state[0].c_str(), O_WRONLY | O_CLOEXEC));
      std::string noise(8192, '\x5a');
      ASSERT_EQ(::pwrite(file.get(), noise.data(), noise.size(), c.offset), ssize_t(noise.size()));
    }
    startDaemon();
    std::string refusal;
    EXPECT_FALSE(changesFrom(anchor, &refusal));
    EXPECT_EQ(refusal, "expired");
    EXPECT_TRUE(changesFrom(anchorNow()));
    EXPECT_THAT(daemon->errors(), HasSubstr("set aside"));
    stopDaemon();
    EXPECT_THAT(stateFiles(home, state[0].filename().string() + ".set-aside-"),
                ::testing::Not(IsEmpty()));
    for (const auto& aside : stateFiles(home, state[0].filename().string() + ".set-aside-")) {
      std::filesystem::remove(aside);
    }
  }
}

// A client syncing all along, the daemon killed in the middle of a burst of creations, more
// creations while it is down: once it is back, what the client was told, and what the first
// anchor gives, is every file created, each once.
TEST_F(DaemonRestartTest, AKillInTheMiddleOfABurstLosesNoChange) {
  constexpr int kFiles = 400;
  constexpr int kKillAfter = 150;
  startDaemon();
  const std::string first = anchorNow();
  std::atomic<int> created{0};
  std::thread creator([&] {
    for (int i = 0; i < kFiles; ++i) {
      origin.write("burst/" + std::to_string(i / 100) + "/" + std::to_string(i), "b");
      ++created;
    }
  });
  std::set<std::string> told;
  std::string anchor = first;
  while (created < kKillAfter) {
    std::optional<Changes> changes = changesFrom(anchor);
    ASSERT_TRUE(changes) << daemon->errors();
    told.insert(changes->updated.begin(), changes->updated.end());
    anchor = changes->anchor;
  }
  stopDaemon(SIGKILL);
  creator.join();

  startDaemon();
  std::optional<Changes> last = changesFrom(anchor);
  ASSERT_TRUE(last) << "the last anchor handed out was lost\n" << daemon->errors();
  told.insert(last->updated.begin(), last->updated.end());
  std::optional<Changes> all = changesFrom(first);
  ASSERT_TRUE(all);

  std::set<std::string> expected;
  for (const auto& item : std::filesystem::recursive_directory_iterator(origin.path() / "burst")) {
    expected.insert(inodeOf(item.path()));
  }
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kFiles + 4));  // and their four folders
  expected.insert(inodeOf(origin.path() / "burst"));
  EXPECT_EQ(told, expected);
  EXPECT_EQ(all->updated, expected);
  EXPECT_THAT(all->deleted, IsEmpty());
}

}  // namespace
}  // namespace NorvaneFiles::testing
