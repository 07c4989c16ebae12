// The lock a daemon holds on its state or its cache folder, over real files in a temporary folder.
#include "holder_lock.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::readFile;
using NorvaneFiles::testing::TempDir;
using ::testing::Optional;

TEST(HolderLockTest, OneHolderAtATimeWhichTheOthersCanName) {
  TempDir dir;
  const std::filesystem::path database = dir.path() / "state.db";
  {
    HolderLock first(database);
    ASSERT_TRUE(first.held());
    EXPECT_THAT(first.holder(), Optional(::getpid()));
    EXPECT_EQ(readFile(HolderLock::pathFor(database)), std::to_string(::getpid()) + "\n");
    struct stat status {};
    ASSERT_EQ(::stat(HolderLock::pathFor(database).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Another descriptor of the file, as another daemon of this process or another one has.
    HolderLock second(database);
    EXPECT_FALSE(second.held());
    EXPECT_THAT(second.holder(), Optional(::getpid()));
    EXPECT_FALSE(std::filesystem::exists(database)) << "the lock makes no database";
  }
  // Gone with its holder, the file left behind.
  HolderLock next(database);
  EXPECT_TRUE(next.held());
}

// A cleaner takes the lock file away while its holder runs: the holder takes a new one at the
// path if nobody else has, and knows it no longer holds the state once another daemon has.
TEST(HolderLockTest, AHolderWhoseLockFileWentTakesANewOneUnlessAnotherDaemonDid) {
  TempDir dir;
  const std::filesystem::path database = dir.path() / "state.db";
  const std::filesystem::path file = HolderLock::pathFor(database);
  HolderLock first(database);
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(first.keep());

  std::filesystem::remove(file);
  EXPECT_TRUE(first.keep());
  EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n") << "no new lock file taken";
  EXPECT_FALSE(HolderLock(database).held()) << "the new lock file is not held";

  // The folder taken away with it: nobody can hold it; the state and its lock are made again.
  std::filesystem::remove_all(dir.path());
  EXPECT_TRUE(first.keep());
  std::filesystem::create_directories(dir.path());
  EXPECT_TRUE(first.keep());
  EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n") << "no lock taken in the new folder";

  // Another daemon took a new lock file and stopped before this one looked: it may have written
  // the state meanwhile, so this one does not any more.
  std::filesystem::remove(file);
  { ASSERT_TRUE(HolderLock(database).held()); }
  EXPECT_FALSE(first.keep()) << "held again after another daemon had it";
  EXPECT_FALSE(first.keep());

  // While the other daemon holds it, too.
  HolderLock third(dir.path() / "other.db");
  ASSERT_TRUE(third.held());
  std::filesystem::remove(HolderLock::pathFor(dir.path() / "other.db"));
  HolderLock fourth(dir.path() / "other.db");
  ASSERT_TRUE(fourth.held());
  EXPECT_FALSE(third.keep());
  EXPECT_TRUE(fourth.keep());
}

TEST(HolderLockTest, AFolderThatIsNotThereIsAnError) {
  TempDir dir;
  try {
    HolderLock lock(dir.path() / "missing" / "state.db");
    ADD_FAILURE() << "a lock without its folder";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace NorvaneDaemon
