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
