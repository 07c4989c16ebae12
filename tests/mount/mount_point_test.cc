// Which folders can take the mount, and what the user is told of those that cannot.
#include "mount/mount_session.h"

#include <gmock/gmock.h>

#include "support/console_runner.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

TEST(MountPointTest, OnlyAnExistingFolderThatIsNoMountPointTakesTheMount) {
  TempDir dir;
  dir.write("file.txt", "not a folder");
  // `why` is the full message expected for the user; nullopt means that the folder can take the
  // mount.
  struct Case {
    std::string path;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {dir.path().string(), std::nullopt},
      {(dir.path() / "missing").string(),
       "there is no folder " + (dir.path() / "missing").string()},
      {(dir.path() / "file.txt").string(), (dir.path() / "file.txt").string() + " is not a folder"},
      {"/proc", "/proc is already a mount point"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mount::unusableMountPoint(c.path), c.why) << c.path;
  }
}

// Status 2 stands for arguments that do not parse, status 1 for a mount point refused after they
// did. Rows that show an accepted option therefore name a missing folder: reaching status 1 proves
// that the option parsed, and nothing gets mounted.
TEST(MountPointTest, TheMountCommandRefusesBadMountPointsAndOptions) {
  TempDir dir;
  dir.write("file.txt", "");
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // The rows fix the limits of the options from both sides. For --poll, 0.001 and 86400 are taken
  // while 0.0001 and 86401 are not; for --block, 4k and 1M are taken while 2048, 1000, 3M and 2G
  // are not.
  const Case cases[] = {
      {{"mount", (dir.path() / "missing").string()}, 1},
      {{"mount", (dir.path() / "file.txt").string()}, 1},
      {{"mount", "/proc"}, 1},
      // Options that parse, before the mount point is refused.
      {{"mount", (dir.path() / "missing").string(), "--poll", "0.5", "--syslog"}, 1},
      {{"mount"}, 2},
      {{"mount", dir.path().string(), "--poll", "0"}, 2},
      {{"mount", dir.path().string(), "--poll", "-1"}, 2},
      {{"mount", dir.path().string(), "--poll", "soon"}, 2},
      {{"mount", dir.path().string(), "--poll", "inf"}, 2},
      {{"mount", dir.path().string(), "--poll", "nan"}, 2},
      {{"mount", dir.path().string(), "--poll", "1e300"}, 2},
      {{"mount", dir.path().string(), "--poll", "86401"}, 2},
      {{"mount", (dir.path() / "missing").string(), "--poll", "86400"}, 1},
      {{"mount", (dir.path() / "missing").string(), "--poll", "0.001"}, 1},
      {{"mount", dir.path().string(), "--poll", "0.0001"}, 2},
      {{"mount", (dir.path() / "missing").string(), "--block", "4k"}, 1},
      {{"mount", (dir.path() / "missing").string(), "--block", "1M", "--cache", "/tmp/c"}, 1},
      {{"mount", dir.path().string(), "--block", "1000"}, 2},
      {{"mount", dir.path().string(), "--block", "3M"}, 2},
      {{"mount", dir.path().string(), "--block", "2G"}, 2},
      {{"mount", dir.path().string(), "--block", "2048"}, 2},
      {{"mount", dir.path().string(), "--block", "big"}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runConsoleInProcess(c.arguments).status, c.status)
        << ::testing::PrintToString(c.arguments);
  }
}

// cacheFolderFor gives a variant: the path to use, or a string that says why the folder cannot be
// used.
TEST(MountPointTest, TheCacheIsNeverInsideTheMount) {
  TempDir dir;
  std::filesystem::path mountPoint = dir.path() / "mnt";
  std::filesystem::create_directory(mountPoint);
  struct Case {
    std::filesystem::path cache;
    bool usable;
  };
  // Paths have to be compared by whole components, since "mnt-cache" begins with the text "mnt"
  // yet lies beside it. The ".." row must count as mnt/cache although "deeper" does not exist.
  const Case cases[] = {
      {dir.path() / "cache", true},
      {dir.path() / "mnt-cache", true},  // beside it, with a name that starts the same
      {mountPoint, false},
      {mountPoint / "cache", false},
      {mountPoint / "deeper" / ".." / "cache", false},
  };
  for (const Case& c : cases) {
    auto folder = mount::cacheFolderFor(c.cache, mountPoint);
    EXPECT_EQ(std::holds_alternative<std::filesystem::path>(folder), c.usable) << c.cache;
    // For a usable folder get_if gives null, so the wording is checked only where there is a
    // refusal.
    if (auto* why = std::get_if<std::string>(&folder)) {
      EXPECT_THAT(*why, ::testing::HasSubstr("would be inside the mount"));
    }
  }
}

// Links above the cache folder are resolved, but a link that is the cache folder itself must stay
// in the result. Resolving it too would hide the link from the store, which could then no longer
// refuse it.
TEST(MountPointTest, TheCacheFolderItselfIsNeverResolvedThroughALink) {
  TempDir dir;
  std::filesystem::path mountPoint = dir.path() / "mnt";
  std::filesystem::create_directory(mountPoint);
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "cache-home");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "cache-link");
  // The temporary folder may itself be reached through links, so the expected paths are built from
  // canonical ones.
  const std::filesystem::path elsewhere = std::filesystem::canonical(dir.path() / "elsewhere");
  const std::filesystem::path here = std::filesystem::canonical(dir.path());
  struct Case {
    std::filesystem::path cache;
    std::filesystem::path chosen;
  };
  // Appending "" adds a trailing separator and appending "." a dot. Ordinary path resolution would
  // follow the link in both spellings, so the name has to be reduced to "cache-link" before its
  // parent is resolved.
  const Case cases[] = {
      {dir.path() / "cache-home" / "norvane", elsewhere / "norvane"},  // a link above it
      {dir.path() / "cache-link", here / "cache-link"},                // the store refuses it
      {dir.path() / "cache-link" / "", here / "cache-link"},
      {dir.path() / "cache-link" / ".", here / "cache-link"},
  };
  for (const Case& c : cases) {
    auto folder = mount::cacheFolderFor(c.cache, mountPoint);
    auto* chosen = std::get_if<std::filesystem::path>(&folder);
    // An assertion, not an expectation, because the pointer is dereferenced next.
    ASSERT_NE(chosen, nullptr) << c.cache;
    EXPECT_EQ(*chosen, c.chosen) << c.cache;
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
