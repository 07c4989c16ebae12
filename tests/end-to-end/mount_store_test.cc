// End-to-end: the mount's tree outlives the mount. Mounted again, with the daemon stopped, it
// shows what it listed before under the same inode numbers and reads what it cached; with the
// daemon back, the changes arrive without listing any folder again. A kill -9 at any moment
// leaves a store the next start trusts; an expired anchor leaves stale listings, shown while the
// daemon is away and listed again when it answers.
#include "end-to-end/mount_contents_fixture.h"

namespace NorvaneFiles::testing {
namespace {

class MountStoreTest : public MountContentsTest {
 protected:
  // The listings the mount asked the extension for since it started.
  std::size_t listingRequests() const { return countOf(mountProgram->errors(), "mount: listed "); }

  // Name, inode, size, modification time and type of each path in the mount.
  std::vector<std::string> facts(const std::vector<std::string>& relative) {
    std::vector<std::string> paths;
    for (const std::string& path : relative) paths.push_back(mounted(path));
    std::vector<std::string> command = {"stat", "-c", "%i %s %Y %F"};
    command.insert(command.end(), paths.begin(), paths.end());
    ProgramRun run = onMount(command);
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.lines;
  }

  // "INODE PATH" for everything under the mount's root, listing every folder.
  std::map<std::string, std::string> everyInode() {
    ProgramRun run = onMount({"find", mounted(), "-mindepth", "1", "-printf", "%P %i\\n"});
    EXPECT_EQ(run.status, 0) << run.errors;
    std::map<std::string, std::string> inodes;
    for (const std::string& line : run.lines) {
      auto space = line.rfind(' ');
      inodes[line.substr(0, space)] = line.substr(space + 1);
    }
    return inodes;
  }

  // Returns once the mount shows every change made to the origin so far: a marker made now is
  // shown only after them.
  void catchUp() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    origin.write(marker, "m");
    while (onMount({"stat", mounted(marker)}).status != 0 && !HasFailure()) waitForChanges();
  }

  void killMount() {
    mountProgram->signal(SIGKILL);
    mountProgram->wait();
    mountProgram.reset();
  }

  // Every file the mount shows reads the same as the origin's.
  void expectSameAsOrigin(const std::vector<std::string>& relative) {
    for (const std::string& path : relative) {
      ProgramRun run = onMount({"cmp", mounted(path), (origin.path() / path).string()});
      EXPECT_EQ(run.status, 0) << path << ": " << run.errors << run.lines.size() << "\n"
                               << mountLogTail();
    }
  }

 private:
  int markers_ = 0;
};

TEST_F(MountStoreTest, MountedAgainWithTheDaemonAwayItShowsAndReadsWhatItKept) {
  const std::vector<std::string> shown = {"notes.txt", "docs", "docs/report.md", "docs/deeper",
                                          "big.bin"};
  startDaemon();
  mountWithCache();
  ASSERT_TRUE(listMounted("docs"));
  std::vector<std::string> before = facts(shown);
  ASSERT_EQ(before.size(), shown.size());
  ASSERT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
  stopMount();
  stopDaemon();

  mountWithCache();
  EXPECT_EQ(facts(shown), before) << mountLogTail();
  EXPECT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n") << mountLogTail();
  // Never listed, never fetched: the daemon cannot be asked.
  ProgramRun unlisted = onMount({"ls", mounted("docs/deeper")});
  EXPECT_NE(unlisted.status, 0);
  EXPECT_THAT(unlisted.errors, ::testing::HasSubstr("Input/output error"));
  std::string errors;
  EXPECT_FALSE(readMounted("notes.txt", 0, 4, &errors));
  EXPECT_THAT(errors, ::testing::HasSubstr("Input/output error"));
  EXPECT_EQ(listingRequests(), 0u) << mountLogTail();

  // The daemon back, changes made while it was away arrive with no folder listed again.
  origin.write("docs/new.txt", "new\n");
  startDaemon();
  waitForChanges();
  std::optional<std::vector<std::string>> docs = listMounted("docs");
  ASSERT_TRUE(docs);
  EXPECT_THAT(*docs, ::testing::UnorderedElementsAre("report.md", "deeper", "new.txt"));
  EXPECT_EQ(listingRequests(), 0u) << mountLogTail();
  EXPECT_EQ(facts({"docs/report.md"}), std::vector<std::string>{before[2]});
  // Folders never listed are listed now that the daemon answers.
  EXPECT_TRUE(listMounted("docs/deeper"));
  EXPECT_EQ(listingRequests(), 1u);
}

TEST_F(MountStoreTest, InodeNumbersStayAcrossRemountsAndAreNeverGivenTwice) {
  startDaemon();
  mountWithCache();
  std::map<std::string, std::string> first = everyInode();
  ASSERT_GE(first.size(), 5u);
  for (int remount = 1; remount <= 3; ++remount) {
    SCOPED_TRACE(remount);
    stopMount();
    mountWithCache();
    EXPECT_EQ(everyInode(), first);
  }
  // Made before the other goes, so that the origin cannot give it the other's file number (the
  // daemon's identifier).
  origin.write("docs/later.txt", "later\n");
  std::filesystem::remove(origin.path() / "notes.txt");
  waitForChanges();
  std::map<std::string, std::string> now = everyInode();
  ASSERT_TRUE(now.contains("docs/later.txt")) << mountLogTail();
  EXPECT_FALSE(now.contains("notes.txt"));
  for (const auto& [path, inode] : first) {
    EXPECT_NE(now["docs/later.txt"], inode) << "the number of " << path << " was given again";
  }
}

TEST_F(MountStoreTest, AKillAtAnyMomentLeavesAStoreTheNextStartTrusts) {
  constexpr int kEntries = 10'000;
  for (int index = 0; index < kEntries; ++index) {
    origin.write("many/f" + std::to_string(index), std::to_string(index));
  }
  origin.write("large.bin", patterned(64 * MiB));
  startDaemon();

  // During a 10,000-entry listing.
  mountWithCache();
  ChildProcess& lister = startReader("/usr/bin/ls", {"-f", mounted("many")});
  (void)lister;
  killMount();
  mountWithCache();
  std::optional<std::vector<std::string>> many = listMounted("many");
  ASSERT_TRUE(many) << mountLogTail();
  EXPECT_EQ(many->size(), std::size_t(kEntries));

  // During a 64 MiB read.
  startReader("/usr/bin/dd", {"if=" + mounted("large.bin"), "of=/dev/null", "bs=1M"});
  ASSERT_TRUE(readMounted("large.bin", 0, MiB));
  killMount();
  mountWithCache();
  expectSameAsOrigin({"large.bin", "many/f1", "many/f9999"});

  // During a change set.
  for (int index = 0; index < 2000; ++index) {
    origin.write("many/f" + std::to_string(index), "changed " + std::to_string(index));
  }
  std::filesystem::remove(origin.path() / "many/f9999");
  waitForChanges();
  killMount();
  mountWithCache();
  catchUp();  // the changes the kill cut short come again from the stored anchor
  many = listMounted("many");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), std::size_t(kEntries - 1));
  expectSameAsOrigin({"large.bin", "many/f1", "many/f2", "many/f1999", "many/f2000"});
}

TEST_F(MountStoreTest, ACacheKeptWithoutATreeIsTakenOverWithItsBytes) {
  startDaemon();
  mountWithCache();
  ASSERT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
  const std::size_t fetched = fetches().size();
  stopMount();
  // A cache folder as a mount that kept no tree leaves it.
  for (const char* name : {"tree.db", "tree.db-wal", "tree.db-shm"}) {
    std::filesystem::remove(cache.path() / name);
  }

  mountWithCache();
  // Once a poll has brought the changes since the bytes' anchor, they are known to be current.
  origin.write("notes.txt", "other notes\n");
  waitForChanges();
  EXPECT_THAT(mountProgram->errors(), ::testing::HasSubstr("has no stored tree yet"));
  EXPECT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
  EXPECT_EQ(fetches().size(), 0u) << "the bytes kept were fetched again (" << fetched
                                  << " before)\n"
                                  << mountLogTail();
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "tree.db"));
}

TEST_F(MountStoreTest, AnExpiredAnchorLeavesStaleListingsShownUntilTheDaemonAnswers) {
  TempDir states;
  startDaemon({"--state", (states.path() / "first.db").string()});
  mountWithCache();
  ASSERT_TRUE(listMounted("docs"));
  ASSERT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
  stopMount();
  stopDaemon();

  origin.write("docs/while-away.txt", "x");
  mountWithCache();
  // Away: what was listed is shown as it was.
  EXPECT_THAT(*listMounted("docs"), ::testing::UnorderedElementsAre("report.md", "deeper"));
  // A daemon with a fresh state: the anchor the mount holds is unknown to it.
  startDaemon({"--state", (states.path() / "second.db").string()});
  std::optional<json::object> event;
  do {
    event = nextEvent();
    ASSERT_TRUE(event) << mountProgram->errors();
  } while (!event->contains("changes"));
  EXPECT_EQ(writeJSON(event->at("changes")), "\"expired\"");
  std::optional<std::vector<std::string>> docs = listMounted("docs");
  ASSERT_TRUE(docs);
  EXPECT_THAT(*docs, ::testing::UnorderedElementsAre("report.md", "deeper", "while-away.txt"));
  EXPECT_EQ(attribute("docs/report.md", "user.norvane.state"), "dataless")
      << "bytes of unknown currency are dropped";
  EXPECT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
}

}  // namespace
}  // namespace NorvaneFiles::testing
