// End-to-end: the daemon program and a state it cannot keep (a read-only file or folder, a disk
// that fills up while it runs, a state another daemon holds), and a clean stop that leaves the
// database file alone holding the state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "end-to-end/daemon_restart_fixture.h"
#include "sqlite/database.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kFromMemory = "serving from memory only";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void empty(const std::filesystem::path& folder) {
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(item.path());
  }
}

// Fills the file system that holds `folder` with one file, until it takes no more.
void fill(const std::filesystem::path& folder) {
  UniqueFd filler(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(filler) << std::strerror(errno);
  const std::string block(65536, 'f');
  for (;;) {
    ssize_t n = ::write(filler.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ASSERT_EQ(errno, ENOSPC);
      return;
    }
  }
}

class DaemonStateTest : public DaemonRestartTest {
 protected:
  // The daemon's state in a folder of its own, named the same inside and outside its namespace.
  TempDir stateFolder;
  std::filesystem::path database = stateFolder.path() / "state.db";

  void startWithState(const std::filesystem::path& file) {
    startDaemon({"--state", file.string()});
  }

  // After a state that could not be used: the daemon still answers everything, as a new
  // instance whose anchors work; `before`, of the instance it could not go on from, is expired.
  void expectServingFromMemory(const std::string& before) {
    std::string refusal;
    EXPECT_FALSE(changesFrom(before, &refusal));
    EXPECT_EQ(refusal, "expired");
    const std::string now = anchorNow();
    EXPECT_NE(now.substr(0, now.find(':')), before.substr(0, before.find(':')));
    const std::string created = inodeOf(origin.write("made-while-kept-in-memory.txt", "m"));
    std::optional<Changes> changes = changesFrom(now);
    ASSERT_TRUE(changes) << daemon->errors();
    EXPECT_THAT(changes->updated, UnorderedElementsAre(created));
    EXPECT_EQ(console({"item", kRootContainerId}).status, 0);
    EXPECT_EQ(occurrences(daemon->errors(), kFromMemory), 1u) << daemon->errors();
  }
};

TEST_F(DaemonStateTest, AStateItCannotWriteLeavesTheDaemonServingFromMemoryAndTheStateAsItWas) {
  struct Case {
    const char* what;
    std::filesystem::path readOnly;
  };
  const Case cases[] = {{"the state file read-only", database},
                        {"its folder read-only", stateFolder.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    empty(stateFolder.path());
    home.dropMounts();
    startWithState(database);
    const std::string anchor = anchorNow();
    stopDaemon();
    const std::string stored = readFile(database);
    const std::string whileDown = inodeOf(origin.write(std::string(c.what) + ".txt", "d"));

    home.showReadOnly(c.readOnly);
    startWithState(database);
    expectServingFromMemory(anchor);
    EXPECT_THAT(daemon->errors(), HasSubstr("Read-only file system"));
    stopDaemon();
    EXPECT_EQ(readFile(database), stored) << "the state was written";
    EXPECT_THAT(filesIn(stateFolder.path(), "state.db."), ::testing::SizeIs(1))
        << "only its lock file beside it: nothing set aside";

    // Writable again: the daemon goes on from the state as it was.
    home.dropMounts();
    startWithState(database);
    std::optional<Changes> changes = changesFrom(anchor);
    ASSERT_TRUE(changes) << daemon->errors();
    EXPECT_TRUE(changes->updated.contains(whileDown));
    stopDaemon();
  }
}

TEST_F(DaemonStateTest, ADiskThatFillsUpWhileItRunsLeavesTheDaemonServingFromMemory) {
  const std::filesystem::path disk = stateFolder.path() / "disk";
  std::filesystem::create_directory(disk);
  home.giveSmallDisk(disk, 1 << 20);
  startWithState(disk / "state.db");
  const std::string anchor = anchorNow();
  fill(std::filesystem::path("/proc") / std::to_string(daemon->pid()) / "root" /
       disk.relative_path());
  // Enough changes that their records need more room than the log has.
  for (int i = 0; i < 200; ++i) origin.write("after-full/" + std::to_string(i), "a");
  expectServingFromMemory(anchor);
  EXPECT_THAT(daemon->errors(), HasSubstr("full"));
}

TEST_F(DaemonStateTest, ACleanStopLeavesTheDatabaseFileAloneHoldingTheState) {
  for (bool readerOpen : {false, true}) {
    SCOPED_TRACE(readerOpen ? "another program has the database open" : "the daemon alone");
    empty(stateFolder.path());
    startWithState(database);
    for (int i = 0; i < 50; ++i) origin.write("stop-" + std::to_string(i), "s");
    const std::string anchor = anchorNow();
    std::optional<NorvaneSqlite::Database> reader;
    if (readerOpen) {
      reader.emplace(
          NorvaneSqlite::Database::open(database, NorvaneSqlite::Database::Mode::readWrite));
      EXPECT_EQ(reader->integrityCheck(), "ok");
    }
    stopDaemon();
    const std::filesystem::path log = database.string() + "-wal";
    EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0)
        << std::filesystem::file_size(log) << " bytes left in the log";
    reader.reset();

    TempDir elsewhere;
    std::filesystem::copy_file(database, elsewhere.path() / "copy.db");
    startWithState(elsewhere.path() / "copy.db");
    std::optional<Changes> changes = changesFrom(anchor);
    ASSERT_TRUE(changes) << "the copy of the database file lost the state\n" << daemon->errors();
    EXPECT_THAT(changes->updated, IsEmpty());
    EXPECT_THAT(daemon->errors(), Not(HasSubstr("set aside")));
    stopDaemon();
  }
}

TEST_F(DaemonStateTest, ASecondDaemonOverTheSameStateServesFromMemoryAndLeavesTheStateToTheFirst) {
  startDaemon();
  const std::string anchor = anchorNow();
  const std::vector<std::filesystem::path> state = stateFiles(home, "state-", ".db");
  ASSERT_THAT(state, ::testing::SizeIs(1));
  const std::filesystem::path log = state[0].string() + "-wal";
  const std::string stored = readFile(state[0]), logged = readFile(log);
  const std::string created = inodeOf(origin.write("seen-by-both.txt", "b"));

  // It takes over the configuration file, so the console goes to it.
  DaemonProcess second(daemonProgram, home, origin.path());
  EXPECT_THAT(second.errors(),
              HasSubstr("held by process " + std::to_string(daemon->pid()) + " (another daemon)"));
  std::string refusal;
  auto answers =
      exchangeAnswers(second.port(), {{"op", "changes"}, {"anchor", anchor}}, second.token());
  ASSERT_THAT(answers, ::testing::SizeIs(1));
  EXPECT_EQ(answers[0], (json::object{{"error", "expired"}}));
  EXPECT_EQ(console({"item", inodeOf(origin.path() / "seen-by-both.txt")}).status, 0);
  second.stop();
  EXPECT_EQ(readFile(state[0]), stored) << "the second daemon wrote into the first one's state";
  EXPECT_EQ(readFile(log), logged) << "the second daemon wrote into the first one's log";

  // The first goes on from its own state, and after it the next daemon takes it over.
  std::optional<Changes> changes = changesFrom(anchor);
  ASSERT_TRUE(changes) << daemon->errors();
  EXPECT_THAT(changes->updated, UnorderedElementsAre(created));
  stopDaemon();
  startDaemon();
  EXPECT_TRUE(changesFrom(anchor)) << daemon->errors();
  EXPECT_THAT(daemon->errors(), Not(HasSubstr(kFromMemory)));
}

}  // namespace
}  // namespace NorvaneFiles::testing
