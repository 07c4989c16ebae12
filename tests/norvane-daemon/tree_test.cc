#include "tree.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>

#include "holder_lock.h"
#include "sqlite/database.h"
#include "state_store.h"
#include "support/file_facts.h"
#include "support/log_recorder.h"
#include "support/power_cut_vfs.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::inodeOf;
using NorvaneFiles::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

// The names of the files among updated entries. Folders are left out: where the file system
// keeps no birth time, a folder's "created" is its modification time, which moves with what
// it holds, so a folder may be reported with its children.
std::vector<std::string> fileNamesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) {
    if (entry.isFile) names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) names.push_back(entry.name);
  return names;
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    dir.write("keep.txt", "k");
    dir.write("edit.txt", "e");
    dir.write("gone.txt", "g");
    dir.write("docs/move.txt", "m");
  }
  TempDir dir;
  std::filesystem::path root = dir.path();
};

TEST_F(TreeTest, ReportsCreationsModificationsRenamesAndDeletionsSinceAnAnchor) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  std::string gone = inodeOf(root / "gone.txt");
  dir.write("docs/new.txt", "n");
  std::ofstream(root / "edit.txt", std::ios::app) << "more";
  std::filesystem::rename(root / "docs/move.txt", root / "moved.txt");
  std::filesystem::remove(root / "gone.txt");

  auto changes = tree.changesSince(anchor);
  ASSERT_TRUE(changes);
  EXPECT_THAT(fileNamesOf(changes->updated),
              UnorderedElementsAre("new.txt", "edit.txt", "moved.txt"));
  EXPECT_THAT(changes->deleted, ElementsAre(gone));
  EXPECT_EQ(changes->anchor, tree.anchor());
  EXPECT_NE(changes->anchor, anchor);

  // Nothing happened since the new anchor.
  auto none = tree.changesSince(changes->anchor);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->updated, IsEmpty());
  EXPECT_THAT(none->deleted, IsEmpty());
}

TEST_F(TreeTest, SeesChangesInsideAFolderMadeSinceTheLastQuestion) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  std::filesystem::create_directories(root / "new/deeper");
  EXPECT_THAT(namesOf(tree.changesSince(anchor)->updated), IsSupersetOf({"new", "deeper"}));
  anchor = tree.anchor();
  // Inside a folder that did not exist at the first scan.
  dir.write("new/deeper/file.txt", "f");
  EXPECT_THAT(fileNamesOf(tree.changesSince(anchor)->updated), ElementsAre("file.txt"));
  anchor = tree.anchor();
  std::ofstream(root / "new/deeper/file.txt", std::ios::app) << "longer";
  auto changes = tree.changesSince(anchor);
  ASSERT_THAT(fileNamesOf(changes->updated), ElementsAre("file.txt"));
  for (const Entry& entry : changes->updated) {
    if (entry.isFile) {
      EXPECT_EQ(entry.size, 7);
    }
  }
}

TEST_F(TreeTest, AnItemCreatedAndDeletedBetweenAnchorsIsReportedDeleted) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  auto path = dir.write("brief.txt", "b");
  std::string id = inodeOf(path);
  tree.current();  // a scan sees it
  std::filesystem::remove(path);
  auto changes = tree.changesSince(anchor);
  EXPECT_THAT(fileNamesOf(changes->updated), IsEmpty());
  EXPECT_THAT(changes->deleted, ElementsAre(id));
}

// Lowers the limit on open descriptors so that at most `more` can still be opened, while it
// lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int more) {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    rlimit lowered{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + more);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() {
    const bool restored = ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    EXPECT_TRUE(restored);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(TreeTest, AFolderReadWithoutDescriptorsKeepsWhatItHeldAndIsReadAgainLater) {
  if (NorvaneFiles::testing::kUnderSanitizers) {
    GTEST_SKIP() << "a sanitized process out of descriptors fails the sanitizer's own type checks";
  }
  // Deep enough that each limit below runs out somewhere along the way down.
  dir.write("a/b/c/d/e/f/deep.txt", "d");
  dir.write("a/b/c/side.txt", "s");
  dir.write("g/h/i/j/other.txt", "o");
  for (int more : {0, 1, 2}) {
    SCOPED_TRACE("descriptors left: " + std::to_string(more));
    Tree tree(Origin(root), "run", 100);
    Origin origin(root);
    const std::string anchor = tree.anchor();
    const std::string known = inodeOf(root / "a/b/c/d/e/f/deep.txt");
    const std::string gone = inodeOf(root / "gone.txt");
    auto added = dir.write("a/b/c/d/new-" + std::to_string(more) + ".txt", "n");
    std::filesystem::remove(root / "gone.txt");
    // Checked once the limit is lifted, so that a failure can be reported.
    std::vector<std::string> unread;
    std::optional<Tree::Changes> limited;
    bool stillKnown = false;
    {
      DescriptorLimit limit(more);
      unread = origin.scan().unread;
      limited = tree.changesSince(anchor);
      stillKnown = tree.current()->find(known) != nullptr;
    }
    ASSERT_THAT(unread, ::testing::Not(IsEmpty())) << "the limit never bit";
    ASSERT_TRUE(limited);
    // Only what a folder that was read no longer holds is gone.
    EXPECT_THAT(limited->deleted, ::testing::IsSubsetOf({gone}));
    EXPECT_TRUE(stillKnown);
    // Read again at the next question, though nothing changed since.
    auto changes = tree.changesSince(anchor);
    ASSERT_TRUE(changes);
    EXPECT_THAT(changes->deleted, ElementsAre(gone));
    EXPECT_THAT(fileNamesOf(changes->updated), ::testing::Contains(added.filename().string()));
    EXPECT_TRUE(tree.current()->find(known));
    dir.write("gone.txt", "g");
  }
}

TEST_F(TreeTest, AnchorsOutsideTheJournalAreRefused) {
  Tree tree(Origin(root), "run", 2);
  std::string first = tree.anchor();
  for (const char* name : {"1", "2", "3"}) {
    dir.write(name, name);
    tree.current();
  }
  EXPECT_EQ(tree.changesSince(first), std::nullopt);  // older than the kept records
  Tree other(Origin(root), "other-run", 2);
  EXPECT_EQ(other.changesSince(tree.anchor()), std::nullopt);
  EXPECT_TRUE(tree.changesSince(tree.anchor()));
}

}  // namespace
}  // namespace NorvaneDaemon

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::LogRecorder;

std::vector<std::string> idsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> ids;
  for (const Entry& entry : entries) ids.push_back(entry.id);
  return ids;
}

// Rewrites a file's bytes in place, keeping its size, and puts its modification time back.
void rewriteKeepingSizeAndTime(const std::filesystem::path& path) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string bytes = NorvaneFiles::testing::readFile(path);
  for (char& byte : bytes) byte = static_cast<char>(byte + 1);
  std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << bytes;
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LastingTreeTest : public TreeTest {
 protected:
  std::unique_ptr<Tree> open(std::size_t capacity = 100) {
    tree.reset();
    store =
        std::make_unique<StateStore>(state.path() / "state.db", Origin(root).identity(), capacity);
    return std::make_unique<Tree>(Origin(root), *store, capacity);
  }
  void reopen(std::size_t capacity = 100) { tree = open(capacity); }

  TempDir state;
  std::unique_ptr<StateStore> store;
  std::unique_ptr<Tree> tree;
};

TEST_F(LastingTreeTest, ChangesMadeWhileStoppedAreJournaledAtStartAndNothingElse) {
  dir.write("docs/old/one.txt", "1");
  dir.write("docs/old/two.txt", "2");
  reopen();
  const std::string anchor = tree->anchor();
  auto id = [&](const char* name) { return inodeOf(root / name); };
  const std::string gone = id("gone.txt"), old = id("docs/old"), one = id("docs/old/one.txt"),
                    two = id("docs/old/two.txt"), moved = id("docs/move.txt"),
                    renamed = id("keep.txt"), edited = id("edit.txt");
  tree.reset();  // stopped

  auto created = dir.write("docs/new.txt", "n");
  auto inner = dir.write("docs/new-folder/inner.txt", "i");
  std::filesystem::remove(root / "gone.txt");
  std::filesystem::rename(root / "keep.txt", root / "kept.txt");
  std::filesystem::rename(root / "docs/move.txt", root / "moved.txt");
  rewriteKeepingSizeAndTime(root / "edit.txt");
  std::filesystem::remove_all(root / "docs/old");

  reopen();
  auto changes = tree->changesSince(anchor);
  ASSERT_TRUE(changes) << "an anchor given before the restart expired";
  const std::string folder = inodeOf(inner.parent_path());
  EXPECT_THAT(
      idsOf(changes->updated),
      UnorderedElementsAre(inodeOf(created), folder, inodeOf(inner), renamed, moved, edited));
  // A new folder comes before what it holds.
  const auto ids = idsOf(changes->updated);
  EXPECT_LT(std::find(ids.begin(), ids.end(), folder),
            std::find(ids.begin(), ids.end(), inodeOf(inner)));
  EXPECT_THAT(changes->deleted, UnorderedElementsAre(gone, old, one, two));
  // Reported once: a restart with nothing changed journals nothing.
  reopen();
  auto none = tree->changesSince(changes->anchor);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->updated, IsEmpty());
  EXPECT_THAT(none->deleted, IsEmpty());
  EXPECT_EQ(tree->anchor(), changes->anchor);
}

TEST_F(LastingTreeTest, AnAnchorIsInTheStoreBeforeItIsHandedOut) {
  reopen();
  std::string before = tree->anchor();
  dir.write("new.txt", "n");
  std::string after = tree->anchor();
  ASSERT_NE(after, before);
  // Read by another connection while the tree is still open, as a start after a crash would.
  NorvaneSqlite::Database database = NorvaneSqlite::Database::open(
      state.path() / "state.db", NorvaneSqlite::Database::Mode::readWrite);
  auto row = database.prepare("SELECT instance, next FROM state");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(*row.textAt(0) + ":" + std::to_string(*row.integerAt(1)), after);
}

TEST_F(LastingTreeTest, ABurstOfChangesIsWrittenInFewCommits) {
  reopen(10'000);
  const std::string anchor = tree->anchor();
  const std::uint64_t before = store->commits();
  constexpr int kFiles = 3000;
  int lookups = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    dir.write("burst/" + std::to_string(i), "b");
    if (i % 100 == 99) {
      tree->current();  // a lookup between events rescans and journals
      ++lookups;
    }
  }
  auto changes = tree->changesSince(anchor);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(changes);
  EXPECT_EQ(fileNamesOf(changes->updated).size(), static_cast<std::size_t>(kFiles));
  // Write-behind commits once a batch is full or has waited long enough, and once before the
  // anchor: far fewer than one a lookup, however slow the machine (short of a lookup taking
  // longer than a batch may wait).
  const auto batchesDue = kFiles / Tree::kBatchRecords + elapsed / Tree::kBatchDelay;
  EXPECT_LE(store->commits() - before, static_cast<std::uint64_t>(batchesDue) + 1)
      << lookups << " lookups";
  EXPECT_GE(store->commits() - before, 1u);
}

TEST_F(LastingTreeTest, AnAnchorOlderThanTheJournalKeptAcrossARestartIsExpired) {
  reopen(2);
  std::string first = tree->anchor();
  tree.reset();
  for (const char* name : {"1", "2", "3"}) dir.write(name, name);
  reopen(2);
  EXPECT_EQ(tree->changesSince(first), std::nullopt);
  auto changes = tree->changesSince(tree->anchor());
  ASSERT_TRUE(changes);
  EXPECT_THAT(changes->updated, IsEmpty());
}

TEST_F(LastingTreeTest, AStateFileTakenAwayMeansANewInstanceLogged) {
  reopen();
  std::string anchor = tree->anchor();
  std::filesystem::remove(state.path() / "state.db");
  LogRecorder log;
  std::string fresh = tree->anchor();
  EXPECT_NE(fresh.substr(0, fresh.find(':')), anchor.substr(0, anchor.find(':')));
  EXPECT_EQ(tree->changesSince(anchor), std::nullopt);
  EXPECT_TRUE(tree->changesSince(fresh));
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("new instance")));
  // The new file is the one written to from now on.
  dir.write("after.txt", "a");
  std::string later = tree->anchor();
  reopen();
  auto changes = tree->changesSince(fresh);
  ASSERT_TRUE(changes) << later;
  EXPECT_THAT(fileNamesOf(changes->updated), ElementsAre("after.txt"));
}

TEST_F(LastingTreeTest, AStoreThatCannotBeWrittenLeavesTheTreeServingFromMemoryAsANewInstance) {
  struct Case {
    const char* what;
    bool fromTheStart;
  };
  for (const Case& c : {Case{"while it runs", false}, Case{"from the start", true}}) {
    SCOPED_TRACE(c.what);
    tree.reset();
    std::filesystem::remove_all(state.path() / "state.db");
    std::string kept;
    {
      NorvaneFiles::testing::PowerCutVfs disk;
      store = std::make_unique<StateStore>(state.path() / "state.db", Origin(root).identity(), 100,
                                           std::function<void()>{}, disk.name());
      std::optional<Tree> failing;
      std::string anchor;
      if (!c.fromTheStart) {
        failing.emplace(Origin(root), *store, 100);
        anchor = kept = failing->anchor();
      }
      disk.refuseWrites();
      LogRecorder log;
      if (c.fromTheStart) failing.emplace(Origin(root), *store, 100);
      const std::string name = std::string("made ") + c.what;
      dir.write(name, "m");
      EXPECT_EQ(failing->changesSince(anchor), std::nullopt);
      const std::string fresh = failing->anchor();
      EXPECT_FALSE(failing->keepsState());
      dir.write(name + ", later", "l");
      auto changes = failing->changesSince(fresh);
      ASSERT_TRUE(changes);
      EXPECT_THAT(fileNamesOf(changes->updated), ElementsAre(name + ", later"));
      ASSERT_THAT(log.lines(), ::testing::SizeIs(1));
      EXPECT_THAT(log.lines()[0], ::testing::HasSubstr("serving from memory only"));
      EXPECT_THAT(log.lines()[0], ::testing::HasSubstr(fresh.substr(0, fresh.find(':'))));
    }
    if (c.fromTheStart) continue;
    // The store holds the state as the last write that worked left it: the next start goes on
    // from there.
    reopen();
    auto changes = tree->changesSince(kept);
    ASSERT_TRUE(changes);
    EXPECT_THAT(fileNamesOf(changes->updated),
                UnorderedElementsAre("made while it runs", "made while it runs, later"));
  }
}

// A disk that was full or read-only for a while: once the store can be written again, the
// instance served from memory meanwhile is written there whole and kept there, so that the
// anchors given while it was in memory stay valid across a restart too.
TEST_F(LastingTreeTest, AStoreThatCanBeWrittenAgainKeepsTheInstanceServedFromMemory) {
  for (bool fromTheStart : {false, true}) {
    SCOPED_TRACE(fromTheStart ? "failing from the start" : "failing while it runs");
    tree.reset();
    std::filesystem::remove_all(state.path() / "state.db");
    std::string before, fresh, later;
    {
      NorvaneFiles::testing::PowerCutVfs disk;
      store = std::make_unique<StateStore>(state.path() / "state.db", Origin(root).identity(), 100,
                                           std::function<void()>{}, disk.name());
      std::optional<Tree> failing;
      if (!fromTheStart) {
        failing.emplace(Origin(root), *store, 100);
        before = failing->anchor();
      }
      disk.refuseWrites();
      if (fromTheStart) failing.emplace(Origin(root), *store, 100);
      dir.write("one.txt", "1");
      fresh = failing->anchor();
      ASSERT_FALSE(failing->keepsState());

      LogRecorder log;
      failing->retryStoreAfter(std::chrono::milliseconds(0));
      dir.write("two.txt", "2");
      EXPECT_TRUE(failing->changesSince(fresh)) << "tried again while the disk still fails";
      EXPECT_FALSE(failing->keepsState());

      disk.acceptWrites();
      dir.write("three.txt", "3");
      later = failing->anchor();
      EXPECT_TRUE(failing->keepsState());
      EXPECT_THAT(log.lines(), ElementsAre(::testing::HasSubstr("can be written again")));
      EXPECT_EQ(later.substr(0, later.find(':')), fresh.substr(0, fresh.find(':')))
          << "a new instance: the anchors given from memory would expire";
      dir.write("four.txt", "4");
      failing->closeState();
    }
    // The next start goes on from the instance that was in memory, with its journal.
    reopen();
    auto changes = tree->changesSince(fresh);
    ASSERT_TRUE(changes) << "an anchor given from memory expired at the restart";
    EXPECT_THAT(fileNamesOf(changes->updated),
                UnorderedElementsAre("two.txt", "three.txt", "four.txt"));
    changes = tree->changesSince(later);
    ASSERT_TRUE(changes);
    EXPECT_THAT(fileNamesOf(changes->updated), ElementsAre("four.txt"));
    if (!fromTheStart) {
      EXPECT_EQ(tree->changesSince(before), std::nullopt);
    }
    for (const char* name : {"one.txt", "two.txt", "three.txt", "four.txt"}) {
      std::filesystem::remove(root / name);
    }
  }
}

// The state's lock file taken away and another daemon holding the new one: the first daemon
// writes nothing more into the state, goes on from memory, and never tries the state again.
TEST_F(LastingTreeTest, ADaemonWhoseStateAnotherDaemonHoldsNowWritesNoMore) {
  tree.reset();
  const std::filesystem::path database = state.path() / "state.db";
  HolderLock lock(database);
  ASSERT_TRUE(lock.held());
  store = std::make_unique<StateStore>(database, Origin(root).identity(), 100);
  store->writeOnlyWhile([&lock] { return lock.keep(); });
  tree = std::make_unique<Tree>(Origin(root), *store, 100);
  tree->retryStoreAfter(std::chrono::milliseconds(0));
  dir.write("kept.txt", "k");
  const std::string kept = tree->anchor();
  ASSERT_TRUE(tree->keepsState());

  std::filesystem::remove(HolderLock::pathFor(database));
  HolderLock other(database);
  ASSERT_TRUE(other.held());
  LogRecorder log;
  dir.write("not-kept.txt", "n");
  const std::string fresh = tree->anchor();
  EXPECT_FALSE(tree->keepsState());
  EXPECT_THAT(log.lines(), ElementsAre(::testing::HasSubstr("another daemon holds it now")));
  dir.write("later.txt", "l");
  EXPECT_TRUE(tree->changesSince(fresh));
  EXPECT_FALSE(tree->keepsState()) << "tried again while another daemon holds it";
  EXPECT_THAT(log.lines(), ::testing::SizeIs(1));
  tree.reset();

  // The state is as the first daemon last wrote it, before the other took it.
  StateStore after(database, Origin(root).identity(), 100);
  std::optional<StoredState> stored = after.load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->instance, kept.substr(0, kept.find(':')));
  EXPECT_EQ(std::to_string(stored->next), kept.substr(kept.find(':') + 1));
}

// The state's folder taken away with its lock file: the state is made again as a new instance,
// and its lock with it, so that a daemon starting right after cannot take it.
TEST_F(LastingTreeTest, AStateMadeAgainWithItsFolderIsLockedAtOnce) {
  tree.reset();
  const std::filesystem::path folder = state.path() / "state";
  std::filesystem::create_directories(folder);
  const std::filesystem::path database = folder / "state.db";
  HolderLock lock(database);
  ASSERT_TRUE(lock.held());
  store = std::make_unique<StateStore>(database, Origin(root).identity(), 100,
                                       [&folder] { std::filesystem::create_directories(folder); });
  store->writeOnlyWhile([&lock] { return lock.keep(); });
  tree = std::make_unique<Tree>(Origin(root), *store, 100);
  const std::string before = tree->anchor();

  std::filesystem::remove_all(folder);
  dir.write("after.txt", "a");
  const std::string fresh = tree->anchor();
  EXPECT_TRUE(tree->keepsState());
  EXPECT_NE(fresh.substr(0, fresh.find(':')), before.substr(0, before.find(':')));
  EXPECT_TRUE(std::filesystem::exists(HolderLock::pathFor(database)));
  EXPECT_FALSE(HolderLock(database).held()) << "another daemon could take the state now";
}

}  // namespace
}  // namespace NorvaneDaemon
