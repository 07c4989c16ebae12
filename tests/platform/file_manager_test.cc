/*
 * Runs copies between real folders on disk and checks which sources may be read, which error each
 * failure carries, and that a refused copy leaves the destination as it was. Sources mostly sit
 * under a test home's Library folders, copies go to a temporary folder, and a second temporary
 * folder holds what lies out of reach. Expected failures go through copyError, which turns the
 * thrown PlatformError into an NSError to match on. The remaining tests cover the staging folder:
 * how temporaryDirectory chooses one, and what privateTemporaryDirectory accepts at the path it
 * wants to use.
 */
#include "platform/file_manager.h"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/ns_error.h"
#include "platform/user_database.h"
#include "support/errors.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "support/test_home.h"

namespace NorvaneFiles {
namespace {

namespace fs = std::filesystem;
using testing::ErrorIs;
using testing::readFile;
using testing::TempDir;
using testing::TestHome;

// Expects the copy to throw PlatformError and unwraps it. ADD_FAILURE records an unexpected
// success without stopping the test, so the caller goes on with an empty NSError. Exceptions of
// other types are not caught here.
NSError copyError(const fs::path& from, const fs::path& to) {
  try {
    NSFileManager::defaultManager().copyItemAtURL(from, to);
  } catch (const PlatformError& error) {
    return error.error();
  }
  ADD_FAILURE() << "the copy of " << from << " did not fail";
  return {};
}

class FileManagerTest : public ::testing::Test {
 protected:
  // Only builds the path and creates nothing, so a test can check afterwards that a failed copy
  // left no file there.
  fs::path destination(const std::string& name = "copy") const { return out.path() / name; }

  TestHome home;
  TempDir out;      // where copies go
  TempDir outside;  // a folder the extension may not read
};

TEST_F(FileManagerTest, CopiesFromEachReadableFolderKeepingBytesAndPermissions) {
  // The last two names differ only in case, so on a case-sensitive file system they are separate
  // folders and each has to be readable in its own right.
  const fs::path folders[] = {"Library/Application Support/norvane", "Library/Caches/norvane",
                              "Library/Caches/Norvane"};
  // The explicit length (8 + 1 + 10 = 19) keeps the text after the NUL, where a plain C string
  // would end.
  std::string bytes("contents\0with a NUL", 19);
  // Brings the file to 70019 bytes, more than 64 KiB, so a copy that moves at most that much in
  // one call has to loop.
  bytes += std::string(70000, 'z');
  int n = 0;
  for (const fs::path& folder : folders) {
    fs::path source = home.path() / folder / "sub" / "file.bin";
    fs::create_directories(source.parent_path());
    // The unnamed stream is closed at the end of this statement, so all bytes are written out
    // before the copy reads them.
    std::ofstream(source, std::ios::binary) << bytes;
    // Mode 0440 is set after writing, because an ordinary owner could not open the file for
    // writing once it is read-only.
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
    // Each round needs a new name, since an existing destination is refused.
    fs::path copy = destination("copy" + std::to_string(n++));
    NSFileManager::defaultManager().copyItemAtURL(source, copy);
    EXPECT_EQ(readFile(copy), bytes) << folder;
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(readFile(source), bytes) << "the source is left as it was";
  }
}

TEST_F(FileManagerTest, AnExistingDestinationIsRefusedAndLeftAlone) {
  fs::path source = home.writeCacheFile("a.txt", "new");
  fs::path existing = out.write("copy", "old");
  EXPECT_THAT(copyError(source, existing), ErrorIs(NSCocoaErrorDomain, NSFileWriteFileExistsError));
  EXPECT_EQ(readFile(existing), "old");
  // A link at the destination counts as existing too, even a dangling one.
  fs::create_symlink(out.path() / "nowhere", destination("link"));
  // fs::exists follows links and would report this one as absent, so the refusal has to come from
  // looking at the link itself.
  EXPECT_THAT(copyError(source, destination("link")),
              ErrorIs(NSCocoaErrorDomain, NSFileWriteFileExistsError));
  // The target would exist now if the copy had been written through the link.
  EXPECT_FALSE(fs::exists(out.path() / "nowhere"));
}

// Each case names a source that must not be copied: the copy fails with the code and leaves no
// destination file.
TEST_F(FileManagerTest, SourcesThatCannotBeCopiedLeaveNoDestination) {
  fs::path caches = home.path() / "Library" / "Caches";
  // This also brings Library/Caches/norvane into being, which the links and the folder made below
  // rely on.
  home.writeCacheFile("inside.txt", "inside");
  fs::path secret = outside.write("secret.txt", "secret");
  // Doubles as the file that "norvane/../secret.txt" leads to, so the dot-dot case names something
  // that really exists.
  fs::path besideCaches = caches / "secret.txt";
  std::ofstream(besideCaches) << "secret";
  // A folder beside the readable one whose name begins with the readable one's name.
  fs::path sameStart = caches / "norvane-other" / "secret.txt";
  fs::create_directories(sameStart.parent_path());
  std::ofstream(sameStart) << "secret";
  // The link's own path lies inside a readable folder and only its target is outside, so a check
  // on the unresolved path would let it through. The next link does the same with a folder in the
  // middle of the path.
  fs::create_symlink(secret, caches / "norvane" / "escape");
  fs::create_symlink(outside.path(), caches / "norvane" / "escaped-folder");
  // This one is in a readable place but is no regular file, hence the unknown-error code below and
  // not the permission one.
  fs::create_directories(caches / "norvane" / "folder");
  const std::string homeFile = (home.path() / "notes.txt").string();
  std::ofstream(homeFile) << "notes";

  struct Case {
    fs::path source;
    std::int64_t code;
  };
  // Files that exist but lie out of reach expect the permission code, while paths that lead
  // nowhere inside a readable folder expect "no such file". The latter includes inside.txt/x,
  // which uses a regular file as a folder.
  const Case cases[] = {
      {caches / "norvane" / "missing.txt", NSFileReadNoSuchFileError},
      {caches / "norvane" / "inside.txt" / "x", NSFileReadNoSuchFileError},
      // The system would see only the part before the NUL, a file that may be read.
      {fs::path((caches / "norvane" / "inside.txt").string() + std::string("\0/x", 3)),
       NSFileReadNoSuchFileError},
      {secret, NSFileReadNoPermissionError},
      {homeFile, NSFileReadNoPermissionError},
      {besideCaches, NSFileReadNoPermissionError},
      {sameStart, NSFileReadNoPermissionError},
      {caches / "norvane" / ".." / "secret.txt", NSFileReadNoPermissionError},
      {caches / "norvane" / "escape", NSFileReadNoPermissionError},
      {caches / "norvane" / "escaped-folder" / "secret.txt", NSFileReadNoPermissionError},
      {caches / "norvane" / "folder", NSFileReadUnknownError},
  };
  for (const Case& c : cases) {
    // All cases share one destination, so a file left by one would make the next fail with the
    // file-exists code.
    EXPECT_THAT(copyError(c.source, destination()), ErrorIs(NSCocoaErrorDomain, c.code))
        << c.source;
    EXPECT_FALSE(fs::exists(destination())) << c.source;
  }
}

TEST_F(FileManagerTest, LinksThatStayInsideTheReadableFoldersAreFollowed) {
  fs::path target = home.writeCacheFile("real.txt", "real");
  fs::path support = home.path() / "Library" / "Application Support" / "norvane";
  fs::create_directories(support);
  // The link sits in one readable folder and points into another, so the resolved path must be
  // checked against all of them, not just the folder it started in.
  fs::create_symlink(target, support / "link");
  NSFileManager::defaultManager().copyItemAtURL(support / "link", destination());
  EXPECT_EQ(readFile(destination()), "real");
  EXPECT_FALSE(fs::is_symlink(destination()));
}

TEST_F(FileManagerTest, AUserWithoutAHomeMayReadNothing) {
  fs::path source = home.writeCacheFile("a.txt", "a");
  // The source still exists on disk. Without a home there are no readable folders to compare it
  // with, so the refusal is about permission and not a missing file.
  testing::setUserWithoutHome(true);
  EXPECT_THAT(copyError(source, destination()),
              ErrorIs(NSCocoaErrorDomain, NSFileReadNoPermissionError));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(FileManagerTest, AUserDatabaseThatCannotBeReadIsNoRefusal) {
  fs::path source = home.writeCacheFile("a.txt", "a");
  // The user database cannot be read: the sandbox cannot tell, which is no refusal.
  setUserLookup([](uid_t) -> std::optional<UserRecord> {
    // The errno inside the system_error must come out unchanged, as the code of an NSError in the
    // POSIX domain.
    throw std::system_error(EMFILE, std::generic_category(), "cannot read the user database");
  });
  EXPECT_THAT(copyError(source, destination()), ErrorIs(NSPOSIXErrorDomain, EMFILE));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(FileManagerTest, RunningOutOfDescriptorsIsSaidSo) {
  fs::path source = home.writeCacheFile("a.txt", "a");
  // A failure with a descriptor to spare first: the undefined-behaviour sanitizer checks the
  // type of the error thrown through a pipe, once per type, which it could not make later.
  EXPECT_THAT(copyError(source.parent_path() / "missing", destination()),
              ErrorIs(NSCocoaErrorDomain, NSFileReadNoSuchFileError));
  // Every descriptor the process may have is taken.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so the process can raise it again without privileges. A small
  // limit also keeps the loop below short.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // dup hands out the lowest free descriptor and returns -1 once none is left below the limit,
  // which ends the loop.
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  // The result is kept and checked only after the descriptors and the limit are given back, so
  // that the checks do not run short of descriptors themselves.
  NSError error = copyError(source, destination());
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_THAT(error, ErrorIs(NSPOSIXErrorDomain, EMFILE));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(FileManagerTest, DestinationFailures) {
  fs::path source = home.writeCacheFile("a.txt", "a");
  // A missing parent folder of the destination has its own code, distinct from
  // NSFileReadNoSuchFileError for a missing source.
  EXPECT_THAT(copyError(source, out.path() / "no-folder" / "copy"),
              ErrorIs(NSCocoaErrorDomain, NSFileNoSuchFileError));
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(out.path() / "locked");
    // Mode 0500 lets the owner list and enter the folder but not create anything in it.
    fs::permissions(out.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THAT(copyError(source, out.path() / "locked" / "copy"),
                ErrorIs(NSCocoaErrorDomain, NSFileWriteNoPermissionError));
  }
}

TEST_F(FileManagerTest, ErrorsNameThePathConcerned) {
  fs::path missing = home.path() / "Library" / "Caches" / "norvane" / "missing.txt";
  NSError error = copyError(missing, destination());
  EXPECT_EQ(error.userInfo.at(NSFilePathErrorKey), missing.string());
  EXPECT_THAT(error.userInfo.at(NSLocalizedDescriptionKey), ::testing::HasSubstr("missing.txt"));
}

TEST(FileManagerTemporaryDirectoryTest, TheHostsFolderElseTheEnvironmentsElseAPrivateOne) {
  NSFileManager& files = NSFileManager::defaultManager();
  // The path is only compared and never created here, so the host's choice is expected back as
  // given.
  files.setTemporaryDirectory(fs::path("/var/staging"));
  EXPECT_EQ(files.temporaryDirectory(), fs::path("/var/staging"));
  files.setTemporaryDirectory(std::nullopt);
  const char* fromEnvironment = std::getenv("TMPDIR");
  const fs::path privateFolder = fs::path("/tmp") / ("norvane-" + std::to_string(::getuid()));
  // Must be noted before temporaryDirectory runs, since that call may create the folder. A folder
  // that was already there is then not removed.
  const bool madeHere = !fs::exists(privateFolder);
  // An empty TMPDIR counts the same as an unset one.
  EXPECT_EQ(files.temporaryDirectory(),
            fromEnvironment && *fromEnvironment ? fs::path(fromEnvironment) : privateFolder);
  if (madeHere) fs::remove(privateFolder);  // the test leaves no folder behind
}

// Staging files must never be readable by other users: the default folder is the user's own.
TEST(FileManagerTemporaryDirectoryTest, ThePrivateFolderIsTheUsersAloneOrRefused) {
  const uid_t me = ::getuid();
  const fs::path mine = "norvane-" + std::to_string(me);
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"absent: made", [](const fs::path&) {}, false},
      {"ours, open to others: narrowed",
       [](const fs::path& f) {
         fs::create_directory(f);
         // Set explicitly because create_directory is subject to the umask and would usually give
         // a narrower mode.
         fs::permissions(f, fs::perms(0777));
       },
       false},
      {"a link to a folder", [](const fs::path& f) { fs::create_directory_symlink("/", f); }, true},
      {"a dangling link", [](const fs::path& f) { fs::create_symlink("/nowhere", f); }, true},
      {"a regular file", [](const fs::path& f) { std::ofstream(f) << "x"; }, true},
  };
  for (const Case& c : cases) {
    // A new base for each case, so that the entry one case prepares is not in the way of the next.
    TempDir base;
    c.prepare(base.path() / mine);
    if (c.refused) {
      EXPECT_THAT(testing::platformErrorOf([&] { privateTemporaryDirectory(base.path(), me); }),
                  ::testing::Field(&NSError::code, NSFileWriteNoPermissionError))
          << c.name;
      continue;
    }
    EXPECT_EQ(privateTemporaryDirectory(base.path(), me), base.path() / mine) << c.name;
    struct stat status {};
    // lstat does not follow links, so this shows that the entry itself is a directory.
    ASSERT_EQ(::lstat((base.path() / mine).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.name;
    EXPECT_EQ(status.st_mode & 0777, 0700u) << c.name;
  }
  if (::geteuid() == 0) {  // only root can give a folder to another user
    TempDir base;
    fs::path taken = base.path() / mine;
    fs::create_directory(taken);
    fs::permissions(taken, fs::perms(0700));
    // The mode is already 0700, which leaves the owner as the only reason to refuse. The other
    // user is 65534, or 0 when the test itself runs as 65534, so it always differs from the
    // current one.
    ASSERT_EQ(::chown(taken.c_str(), me == 65534 ? 0 : 65534, 0), 0);
    EXPECT_THAT(testing::platformErrorOf([&] { privateTemporaryDirectory(base.path(), me); }),
                ::testing::Field(&NSError::code, NSFileWriteNoPermissionError));
  }
}

}  // namespace
}  // namespace NorvaneFiles
