#include "cache_folder.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "copy_record.h"
#include "daemon_log.h"
#include "private_folder.h"
#include "random_text.h"

namespace NorvaneDaemon {
namespace {

// The temporary files of the former layout, in which each copy was written whole under such a
// name and renamed into place.
constexpr const char* kFormerTemporaryPrefix = ".partial-";
// The folders of their own that daemons keep while another holds the shared folder.
constexpr const char* kOwnFolderPrefix = "daemon-";

std::int64_t nanosOf(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// The first part of the names of every copy of one origin file, whatever its version.
std::string itemPrefix(std::uint64_t inode, std::uint64_t device) {
  return std::to_string(inode) + "-" + std::to_string(device) + "-";
}

// The version a copy's name gives; nothing for any other name.
std::optional<FileVersion> versionNamed(std::string_view name) {
  FileVersion version;
  const char* at = name.data();
  const char* end = name.data() + name.size();
  auto number = [&](auto& value, bool last) {
    auto [next, failure] = std::from_chars(at, end, value);
    if (failure != std::errc()) return false;
    at = next;
    if (last) return at == end;
    if (at == end || *at != '-') return false;
    ++at;
    return true;
  };
  if (!number(version.inode, false) || !number(version.device, false) ||
      !number(version.size, false) || !number(version.modifiedNanos, false) ||
      !number(version.changedNanos, true)) {
    return std::nullopt;
  }
  // Only names written as this daemon writes them.
  if (version.text() != name) return std::nullopt;
  return version;
}

// Whether a name is one the former layout gave its files: "VERSION.LENGTH", or a temporary one.
bool formerName(const std::string& name) {
  if (name.starts_with(kFormerTemporaryPrefix)) return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string length = name.substr(dot + 1);
  if (length.find_first_not_of("0123456789") != std::string::npos) return false;
  return versionNamed(std::string_view(name).substr(0, dot)).has_value();
}

UniqueFd openCopy(int folder, const std::string& name) {
  int file;
  do {
    file = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  return UniqueFd(file);
}

// A new, empty copy named `name` in `folder`, in place of whatever lies under that name.
UniqueFd makeCopy(int folder, const std::string& name) {
  ::unlinkat(folder, name.c_str(), 0);
  return UniqueFd(
      ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Whether `file` is a regular file holding at least `length` bytes.
bool holdsAtLeast(const UniqueFd& file, std::int64_t length) {
  struct stat status {};
  return file && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_size >= length;
}

// Cuts a copy found at start back to its record: past it, the bytes may be torn. False when the
// copy does not hold all that its record promises, or cannot be cut; it is not trusted at all.
bool cutToRecord(const UniqueFd& file, std::int64_t recorded) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || status.st_size < recorded) return false;
  return status.st_size == recorded || ::ftruncate(file.get(), recorded) == 0;
}

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanosOf(status.st_mtim),
          nanosOf(status.st_ctim)};
}

std::string FileVersion::text() const {
  return itemPrefix(inode, device) + std::to_string(size) + "-" + std::to_string(modifiedNanos) +
         "-" + std::to_string(changedNanos);
}

CopyExtension::CopyExtension(CopyExtension&& other) noexcept
    : copy_(std::exchange(other.copy_, nullptr)) {}

CopyExtension::~CopyExtension() {
  if (!copy_) return;
  const std::int64_t complete = copy_->growth_->complete();
  // Cut off before the next extender starts. Should the cut fail, the next extender writes over
  // the bytes, and the next start cuts them at the record.
  struct stat status {};
  if (::fstat(descriptor(), &status) == 0 && status.st_size > complete) {
    ::ftruncate(descriptor(), complete);
  }
  copy_->folder_->settle(*copy_, complete);
  copy_->growth_->yield();
}

int CopyExtension::descriptor() const { return copy_->file_.get(); }

std::int64_t CopyExtension::complete() const { return copy_->growth_->complete(); }

void CopyExtension::reserve(std::int64_t length) { copy_->folder_->reserve(*copy_, length); }

void CopyExtension::grew(std::int64_t complete) { copy_->growth_->grew(complete); }

CachedCopy::CachedCopy(CacheFolder& folder, std::string name, std::filesystem::path path,
                       std::shared_ptr<GrowingCopy> growth, UniqueFd file,
                       std::shared_ptr<const FolderHold> hold)
    : folder_(&folder),
      hold_(std::move(hold)),
      name_(std::move(name)),
      path_(std::move(path)),
      growth_(std::move(growth)),
      file_(std::move(file)) {}

CachedCopy::~CachedCopy() {
  if (folder_) folder_->release(*this);
}

CachedCopy::CachedCopy(CachedCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)),
      hold_(std::move(other.hold_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      growth_(std::move(other.growth_)),
      file_(std::move(other.file_)),
      length_(other.length_) {}

CachedCopy::Turn CachedCopy::await(std::int64_t length, const GrowingCopy::Watch& watch) {
  Turn turn{growth_->await(length, watch), std::nullopt};
  if (turn.what == GrowingCopy::Turn::holds) length_ = length;
  if (turn.what == GrowingCopy::Turn::extend) turn.extension.emplace(CopyExtension(*this));
  return turn;
}

CacheFolder::CacheFolder(const std::filesystem::path& home, std::int64_t maxBytes,
                         NorvaneFiles::FileSync& sync)
    : home_(home),
      shared_(home / "Library" / "Caches" / "norvane"),
      path_(shared_),
      maxBytes_(maxBytes),
      sync_(sync) {
  makePrivateFolder(home, shared_);
  hold_ = std::make_shared<FolderHold>(shared_);
  if (hold_->held()) {
    removeLeftFolders();
    takeStock();
    return;
  }
  keepOwnFolder();
}

CacheFolder::~CacheFolder() {
  if (!ownFolder_ || !hold_->inPlace(path_)) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path CacheFolder::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void CacheFolder::keepOwnFolder() {
  for (int tries = 1;; ++tries) {
    path_ = shared_ / (kOwnFolderPrefix + std::to_string(::getpid()) + "-" + randomHex(4));
    try {
      makePrivateFolder(home_, path_);
      hold_ = std::make_shared<FolderHold>(path_);
      // Made and held: unless the holder of the shared folder took it for a left one between
      // the two, which a new name gets past.
      if (hold_->held() && hold_->inPlace(path_)) break;
    } catch (const std::system_error&) {
      if (tries == 3) throw;
    }
    if (tries == 3) {
      throw std::runtime_error("cannot hold a cache folder of this daemon's own below " +
                               shared_.string());
    }
  }
  ownFolder_ = true;
  daemonLog().warn(
      "cache {} is held by another daemon: this daemon keeps its copies in {} until it stops",
      shared_.string(), path_.string());
}

void CacheFolder::holdFolderLocked() {
  if (hold_->inPlace(path_)) return;
  // Taken away while the daemon runs (cache cleaners do): its copies went with it, and it is
  // made again for the next one, unless another daemon holds the one made at its path.
  forgetUnusedLocked();
  try {
    makePrivateFolder(home_, path_);
    hold_ = std::make_shared<FolderHold>(path_);
    if (hold_->held()) return;
  } catch (const std::system_error&) {
    // Made or held by another: a folder of this daemon's own, as below.
  }
  keepOwnFolder();
}

void CacheFolder::removeLeftFolders() {
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(shared_, error)) {
    if (!item.path().filename().string().starts_with(kOwnFolderPrefix)) continue;
    struct stat status {};
    if (::lstat(item.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    try {
      FolderHold left(item.path());
      if (!left.held() || !left.inPlace(item.path())) continue;  // its daemon still runs
      std::error_code ignored;
      std::filesystem::remove_all(item.path(), ignored);
    } catch (const std::system_error&) {
      // Gone meanwhile, or not to be opened: left alone.
    }
  }
}

void CacheFolder::takeStock() {
  struct Found {
    std::string name;
    File file;
    std::int64_t modifiedNanos;
  };
  std::vector<Found> found;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(path_, error)) {
    std::string name = item.path().filename().string();
    const int folder = hold_->descriptor();
    if (formerName(name)) {
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    std::optional<FileVersion> version = versionNamed(name);
    struct stat status {};
    if (!version || ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    UniqueFd file = openCopy(folder, name);
    std::optional<std::int64_t> recorded = file ? recordedLength(file.get()) : std::nullopt;
    if (!recorded || *recorded > version->size || !cutToRecord(file, *recorded)) {
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    found.push_back({name,
                     {std::make_shared<GrowingCopy>(*recorded), *recorded, *recorded,
                      version->changedNanos, 0, 0},
                     nanosOf(status.st_mtim)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.modifiedNanos, a.name) < std::tie(b.modifiedNanos, b.name);
  });
  std::lock_guard lock(mutex_);
  for (Found& copy : found) {
    copy.file.lastUse = ++uses_;
    total_ += copy.file.counted;
    files_.emplace(std::move(copy.name), std::move(copy.file));
  }
  // The most recently used first: of two versions that look equally new, it stays.
  for (auto copy = found.rbegin(); copy != found.rend(); ++copy) {
    if (files_.contains(copy->name)) removeOlderVersionsLocked(copy->name);
  }
  trimLocked();
}

CachedCopy CacheFolder::open(const FileVersion& version) {
  const std::string name = version.text();
  std::lock_guard lock(mutex_);
  holdFolderLocked();
  auto file = files_.find(name);
  UniqueFd descriptor;
  if (file != files_.end()) {
    descriptor = openCopy(hold_->descriptor(), name);
    // Taken away or cut short behind the daemon's back: made again, unless fetches use it and
    // it is still there. Fetches still using a file taken away keep it through their
    // descriptors, apart from the folder, which forgets it.
    if (!holdsAtLeast(descriptor, file->second.growth->complete()) &&
        (file->second.users == 0 || !descriptor)) {
      total_ -= file->second.counted;
      files_.erase(file);
      file = files_.end();
    }
  }
  if (file == files_.end()) {
    // Whatever lies under the name is no copy the folder knows of.
    descriptor = makeCopy(hold_->descriptor(), name);
    if (!descriptor && errno == ENOENT) {
      // The folder was taken away just now.
      holdFolderLocked();
      descriptor = makeCopy(hold_->descriptor(), name);
    }
    if (!descriptor) {
      throw std::system_error(errno, std::generic_category(), (path_ / name).string());
    }
    File fresh;
    fresh.growth = std::make_shared<GrowingCopy>();
    fresh.changedNanos = version.changedNanos;
    file = files_.emplace(name, std::move(fresh)).first;
    removeOlderVersionsLocked(name);
  }
  file->second.lastUse = ++uses_;
  ++file->second.users;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(descriptor.get(), times);
  return CachedCopy(*this, name, path_ / name, file->second.growth, std::move(descriptor), hold_);
}

void CacheFolder::forgetUnusedLocked() {
  for (auto file = files_.begin(); file != files_.end();) {
    if (file->second.users > 0) {
      ++file;
      continue;
    }
    total_ -= file->second.counted;
    file = files_.erase(file);
  }
}

CacheFolder::Files::iterator CacheFolder::entryLocked(const CachedCopy& copy) {
  auto file = files_.find(copy.name_);
  if (file == files_.end() || file->second.growth != copy.growth_) return files_.end();
  return file;
}

void CacheFolder::reserve(const CachedCopy& copy, std::int64_t length) {
  std::lock_guard lock(mutex_);
  auto file = entryLocked(copy);
  if (file == files_.end() || length <= file->second.counted) return;
  total_ += length - file->second.counted;
  file->second.counted = length;
  trimLocked();
}

void CacheFolder::settle(const CachedCopy& copy, std::int64_t complete) {
  std::lock_guard lock(mutex_);
  auto file = entryLocked(copy);
  if (file == files_.end()) return;
  total_ += complete - file->second.counted;
  file->second.counted = complete;
}

void CacheFolder::release(const CachedCopy& copy) noexcept {
  std::unique_lock lock(mutex_);
  auto file = entryLocked(copy);
  if (file == files_.end()) return;
  // The last fetch to let the copy go records it: others may still be adding to it.
  for (;;) {
    const std::int64_t complete = copy.growth_->complete();
    if (file->second.users > 1 || complete <= file->second.recorded) break;
    lock.unlock();
    const bool recorded = recordLength(copy.file_.get(), complete, sync_);
    const int error = errno;
    lock.lock();
    file = entryLocked(copy);  // still there: it counts as used until this returns
    if (file == files_.end()) return;
    if (!recorded) {
      if (!recordFailed_) {
        daemonLog().error(
            "cache {}: cannot record a copy's length ({}): copies will not "
            "outlive the daemon",
            path_.string(), std::strerror(error));
      }
      recordFailed_ = true;
      break;
    }
    file->second.recorded = std::max(file->second.recorded, complete);
  }
  --file->second.users;
}

void CacheFolder::removeOlderVersionsLocked(const std::string& name) {
  const File& kept = files_.at(name);
  std::optional<FileVersion> version = versionNamed(name);
  if (!version) return;
  const std::string prefix = itemPrefix(version->inode, version->device);
  const std::int64_t changed = kept.changedNanos;
  for (auto file = files_.lower_bound(prefix);
       file != files_.end() && file->first.starts_with(prefix);) {
    auto next = std::next(file);
    // A fetch that started before the file changed may open its copy after: it leaves a copy of
    // the newer version alone. Versions changed within one tick of the clock have the same
    // change time; the one opened last is taken as the newer.
    if (file->first != name && file->second.changedNanos <= changed && file->second.users == 0) {
      removeLocked(file);
    }
    file = next;
  }
}

void CacheFolder::trimLocked() {
  if (total_ <= maxBytes_) return;
  std::vector<Files::iterator> unused;
  for (auto file = files_.begin(); file != files_.end(); ++file) {
    if (file->second.users == 0) unused.push_back(file);
  }
  std::sort(unused.begin(), unused.end(),
            [](const auto& a, const auto& b) { return a->second.lastUse < b->second.lastUse; });
  for (auto file : unused) {
    if (total_ <= maxBytes_) break;
    removeLocked(file);
  }
}

void CacheFolder::removeLocked(Files::iterator file) {
  // Gone already is as good as removed; one that cannot be removed is no longer counted either,
  // so that it is not tried again and again. Never a file of a folder this daemon does not hold.
  ::unlinkat(hold_->descriptor(), file->first.c_str(), 0);
  total_ -= file->second.counted;
  files_.erase(file);
}

}  // namespace NorvaneDaemon
