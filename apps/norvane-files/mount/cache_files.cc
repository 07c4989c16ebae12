#include "mount/cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/bounded_read.h"

namespace NorvaneFiles::mount {
namespace {

// Enough for a name that a concurrent maker of the same file keeps taking between our two opens.
constexpr int kOpenAttempts = 8;

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool isOwnPlainFile(int file, uid_t owner) {
  struct stat status {};
  return ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         status.st_uid == owner;
}

}  // namespace

UniqueFd openPrivateFolder(int parent, const std::filesystem::path& name,
                           const std::filesystem::path& shown, uid_t owner) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    int error = errno;
    throw std::runtime_error("cannot make " + shown.string() + ": " + std::strerror(error));
  }
  // Checked on the folder itself, never through a link: opened without following one.
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    int error = errno;
    if (error != ENOTDIR && error != ELOOP) {
      throw std::runtime_error("cannot open " + shown.string() + ": " + std::strerror(error));
    }
    // The open has refused it already; this look only chooses the words.
    struct stat status {};
    bool link = ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode);
    throw std::runtime_error(shown.string() +
                             (link ? " is a link, not a folder" : " is not a folder"));
  }
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) {
    int error = errno;
    throw std::runtime_error("cannot open " + shown.string() + ": " + std::strerror(error));
  }
  if (status.st_uid != owner) {
    throw std::runtime_error(shown.string() + " belongs to another user (uid " +
                             std::to_string(status.st_uid) + ")");
  }
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    int error = errno;
    throw std::runtime_error("cannot close " + shown.string() +
                             " to other users: " + std::strerror(error));
  }
  return folder;
}

std::optional<std::string> readFileAt(int folder, const std::string& name, std::size_t limit) {
  // Non-blocking, so that a FIFO cannot hang the open; then only a regular file is read.
  UniqueFd file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file) {
    if (errno == ELOOP || errno == ENXIO) ::unlinkat(folder, name.c_str(), 0);  // link, socket
    return std::nullopt;
  }
  if (::fstat(file.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) {
    if (!S_ISDIR(status.st_mode)) ::unlinkat(folder, name.c_str(), 0);
    return std::nullopt;
  }
  return readAtMost(file.get(), limit);
}

UniqueFd openOwnFileAt(int folder, const std::string& name, uid_t owner) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Linux opens a FIFO for reading and writing without waiting for a peer, so this cannot hang.
    UniqueFd file(::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file) {
      if (isOwnPlainFile(file.get(), owner)) return file;
    } else if (errno == ENOENT) {
      file.reset(::openat(folder, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
      if (file || errno != EEXIST) return file;
      continue;  // made by another thread in between: open that one
    } else if (errno != ELOOP && errno != ENXIO) {  // ELOOP: a link; ENXIO: a socket
      return file;
    }
    // Never one the cache made: unlinking takes the name back, and never touches a link's target.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return UniqueFd();
  }
  errno = ELOOP;
  return UniqueFd();
}

std::vector<std::string> folderEntries(int folder) {
  std::vector<std::string> names;
  // A descriptor of its own, so that listing moves no offset that `folder` shares.
  UniqueFd fresh(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fresh) return names;
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(fresh.get()));
  if (!listing) return names;
  fresh.release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

void removeAllAt(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR) return;
  UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) return;
  for (const std::string& entry : folderEntries(inner.get())) removeAllAt(inner.get(), entry);
  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

void syncFolder(int folder, const std::filesystem::path& shown) {
  if (::fsync(folder) != 0) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot sync " + shown.string());
  }
}

}  // namespace NorvaneFiles::mount
