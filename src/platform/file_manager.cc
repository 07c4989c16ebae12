/*
 * Copies files, reads bounded files whole and finds the temporary folder. Both public copies hand
 * a lambda to copyFile, which opens and checks the source, creates the destination, runs the
 * lambda on the two descriptors and finally sets the permissions. Errors from these steps go
 * through failReading or failWriting, which turn an errno into a thrown PlatformError, while
 * contentsAtPath answers failure with an empty optional. The temporary folder override is shared
 * between threads and guarded by mutex_.
 */
#include "platform/file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "platform/bounded_read.h"
#include "platform/file_copy.h"
#include "platform/ns_error.h"
#include "platform/sandbox.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles {
namespace {

[[noreturn]] void fail(std::int64_t code, const std::filesystem::path& path,
                       const std::string& what) {
  throw PlatformError(NSError{NSCocoaErrorDomain,
                              code,
                              {{NSFilePathErrorKey, path.string()},
                               {NSLocalizedDescriptionKey, path.string() + ": " + what}}});
}

std::string describe(int error) { return std::generic_category().message(error); }

// Whatever keeps the path from leading to a file, such as a loop of links or an overlong name,
// counts as no such file.
std::int64_t readErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return NSFileReadNoSuchFileError;
    case EACCES:
    case EPERM:
      return NSFileReadNoPermissionError;
    default:
      return NSFileReadUnknownError;
  }
}

// Since the destination is opened with O_CREAT and O_EXCL, EEXIST means that the name is taken and
// ENOENT that a folder on the way is missing.
std::int64_t writeErrorCode(int error) {
  switch (error) {
    case EEXIST:
      return NSFileWriteFileExistsError;
    case ENOENT:
    case ENOTDIR:
      return NSFileNoSuchFileError;
    case EACCES:
    case EPERM:
      return NSFileWriteNoPermissionError;
    case ENOSPC:
    case EDQUOT:
      return NSFileWriteOutOfSpaceError;
    case EROFS:
      return NSFileWriteVolumeReadOnlyError;
    default:
      return NSFileWriteUnknownError;
  }
}

// Running out of descriptors or memory is neither the file's fault nor a lack of permission:
// reported in the POSIX domain, with the errno as code, so that a caller can pass it on.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

[[noreturn]] void failForResources(const std::filesystem::path& path, int error) {
  throw PlatformError(
      NSError{NSPOSIXErrorDomain,
              error,
              {{NSFilePathErrorKey, path.string()},
               {NSLocalizedDescriptionKey, path.string() + ": " + describe(error)}}});
}

[[noreturn]] void failReading(const std::filesystem::path& path, int error) {
  // Tested before the Cocoa mapping, which would turn these errors into the unknown code and lose
  // the errno.
  if (outOfResources(error)) failForResources(path, error);
  fail(readErrorCode(error), path, describe(error));
}
[[noreturn]] void failWriting(const std::filesystem::path& path, int error) {
  if (outOfResources(error)) failForResources(path, error);
  fail(writeErrorCode(error), path, describe(error));
}

// A path with a NUL byte would name a shorter path to the system: it names no file.
bool namesAFile(const std::filesystem::path& path) {
  return path.native().find('\0') == std::string::npos;
}

// The destination being written: removed on every exit unless kept.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // Not copyable, since a second object's destructor would remove a file that the first one had
  // kept.
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

int openWithRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

NSFileManager& NSFileManager::defaultManager() {
  static NSFileManager manager;
  return manager;
}

std::filesystem::path privateTemporaryDirectory(const std::filesystem::path& base, uid_t uid) {
  std::filesystem::path folder = base / ("norvane-" + std::to_string(uid));
  // EEXIST is accepted so that a folder from an earlier run is reused; as a file or a link gives
  // the same error, the checks below decide.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(NSFileWriteNoPermissionError, folder,
         std::string("cannot make it: ") + std::strerror(errno));
  }
  // Checked on the folder itself, never through a link: opened without following one.
  UniqueFd opened(openWithRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (opened.get() < 0 || ::fstat(opened.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    fail(NSFileWriteNoPermissionError, folder, "a link or no folder where a private folder goes");
  }
  // Must hold before the folder is used: in a shared base, another user may have made this name
  // first.
  if (status.st_uid != uid) {
    fail(NSFileWriteNoPermissionError, folder, "a temporary folder of another user");
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 gives 0 and is left alone.
  if ((status.st_mode & 077) != 0 && ::fchmod(opened.get(), 0700) != 0) {
    fail(NSFileWriteNoPermissionError, folder, "a temporary folder others can enter");
  }
  return folder;
}

std::optional<std::string> NSFileManager::contentsAtPath(const std::filesystem::path& path,
                                                         std::size_t limit) const {
  // Non-blocking, so that a FIFO cannot hang the open; then only a regular file is read.
  UniqueFd file(openWithRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // A file longer than the limit gives nothing, not its first bytes.
  return readAtMost(file.get(), limit);
}

std::filesystem::path NSFileManager::temporaryDirectory() const {
  {
    // The lock covers only the override and is released before the fallbacks, so making the
    // private folder does not hold up other threads.
    std::lock_guard lock(mutex_);
    if (temporaryDirectory_) return *temporaryDirectory_;
  }
  const char* fromEnvironment = std::getenv("TMPDIR");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return privateTemporaryDirectory("/tmp", ::getuid());
}

void NSFileManager::setTemporaryDirectory(std::optional<std::filesystem::path> directory) {
  std::lock_guard lock(mutex_);
  temporaryDirectory_ = std::move(directory);
}

void NSFileManager::copyItemAtURL(const std::filesystem::path& source,
                                  const std::filesystem::path& destination) const {
  copyFile(source, destination, [](int from, int to) { copyFileContents(from, to); });
}

void NSFileManager::copyRangeOfItemAtURL(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         NSRange range) const {
  copyFile(source, destination, [range](int from, int to) {
    // A clone shares blocks instead of copying bytes, so the whole file is taken and the
    // destination may hold more than the range.
    if (cloneFile(from, to)) return;
    // Only what the source holds: a range past its end copies nothing.
    struct stat status {};
    if (::fstat(from, &status) != 0) throw FileCopyError(errno, false);
    const std::int64_t size = status.st_size;
    // Clipped by subtraction, so location plus length is never computed and cannot overflow: size
    // 100, location 90 and length 50 copy 10 bytes, at offset 90 of the destination. The early
    // return still counts as success and leaves an empty destination.
    if (range.location < 0 || range.length <= 0 || range.location >= size) return;
    copyBytesAt(from, to, range.location, std::min(range.length, size - range.location));
  });
}

void NSFileManager::copyFile(const std::filesystem::path& source,
                             const std::filesystem::path& destination,
                             const std::function<void(int from, int to)>& copy) const {
  if (!namesAFile(source)) fail(NSFileReadNoSuchFileError, source, "no such file");
  if (!namesAFile(destination)) fail(NSFileNoSuchFileError, destination, "no such folder");

  // Non-blocking, so that a FIFO named by mistake cannot hang the open; the descriptor is only
  // used for regular files, which ignore the flag.
  UniqueFd from(openWithRetry(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (from.get() < 0) failReading(source, errno);
  bool allowed = false;
  try {
    // Asked about the open descriptor, not the path, so the file that is checked is the one copied
    // even if the path is changed meanwhile.
    allowed = sandboxAllowsReading(from.get());
  } catch (const std::system_error& error) {
    failReading(source, error.code().value());
  }
  if (!allowed)
    fail(NSFileReadNoPermissionError, source, "outside the folders the extension may read");
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) failReading(source, errno);
  // Refused before the destination is opened, so an unsuitable source leaves no new file behind.
  if (!S_ISREG(status.st_mode)) fail(NSFileReadUnknownError, source, "not a regular file");

  UniqueFd to(openWithRetry(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (to.get() < 0) failWriting(destination, errno);
  // Set up only once the exclusive open has succeeded: made earlier, its destructor would delete a
  // file that already stood at the destination.
  PartialFile partial(destination);
  try {
    copy(from.get(), to.get());
  } catch (const FileCopyError& error) {
    // The flag tells which side failed, so the error carries the matching path and code.
    if (error.writing()) failWriting(destination, error.code().value());
    failReading(source, error.code().value());
  }
  // The copy stays at 0600 or less until its bytes are complete. The mask passes on only the
  // permission bits: 04755 becomes 0755, without set-user-ID.
  if (::fchmod(to.get(), status.st_mode & 0777) != 0) {
    failWriting(destination, errno);
  }
  // Comes last, so that a failed copy or a failed mode change still removes the destination.
  partial.keep();
}

}  // namespace NorvaneFiles
