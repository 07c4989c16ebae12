#include "cache_folder.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "private_folder.h"
#include "random_text.h"

namespace NorvaneDaemon {
namespace {

constexpr const char* kTemporaryPrefix = ".partial-";

std::int64_t nanos(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

std::string copyName(const FileVersion& version, std::int64_t length) {
  return version.text() + "." + std::to_string(length);
}

// The first part of the names of every copy of one origin file, whatever its version.
std::string itemPrefix(std::uint64_t inode, std::uint64_t device) {
  return std::to_string(inode) + "-" + std::to_string(device) + "-";
}

struct ParsedName {
  FileVersion version;
  std::int64_t length = 0;
};

// The version and length a cache file's name gives; nothing for any other name.
std::optional<ParsedName> parseName(const std::string& name) {
  ParsedName parsed;
  const char* at = name.data();
  const char* end = name.data() + name.size();
  auto number = [&](auto& value, char after) {
    auto [next, failure] = std::from_chars(at, end, value);
    if (failure != std::errc()) return false;
    at = next;
    if (after == '\0') return at == end;
    if (at == end || *at != after) return false;
    ++at;
    return true;
  };
  FileVersion& v = parsed.version;
  if (!number(v.inode, '-') || !number(v.device, '-') || !number(v.size, '-') ||
      !number(v.modifiedNanos, '-') || !number(v.changedNanos, '.') ||
      !number(parsed.length, '\0')) {
    return std::nullopt;
  }
  // Only names written as this daemon writes them.
  if (copyName(v, parsed.length) != name) return std::nullopt;
  return parsed;
}

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanos(status.st_mtim), nanos(status.st_ctim)};
}

std::string FileVersion::text() const {
  return itemPrefix(inode, device) + std::to_string(size) + "-" + std::to_string(modifiedNanos) +
         "-" + std::to_string(changedNanos);
}

CachedCopy::CachedCopy(CacheFolder& folder, std::filesystem::path path, std::int64_t length)
    : folder_(&folder), path_(std::move(path)), length_(length) {}

CachedCopy::~CachedCopy() {
  if (folder_) folder_->release(path_.filename().string());
}

CachedCopy::CachedCopy(CachedCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)),
      path_(std::move(other.path_)),
      length_(other.length_) {}

PendingCopy::PendingCopy(CacheFolder& folder, std::filesystem::path path, UniqueFd file)
    : folder_(&folder), path_(std::move(path)), file_(std::move(file)) {}

PendingCopy::~PendingCopy() {
  if (file_ && !published_) ::unlink(path_.c_str());
}

CachedCopy PendingCopy::publish(const FileVersion& version, std::int64_t length) {
  std::string name = copyName(version, length);
  auto target = path_.parent_path() / name;
  // Two fetches of the same version and length write the same bytes, so either may win.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), target.string());
  }
  published_ = true;
  return folder_->admit(name, version, length);
}

CacheFolder::CacheFolder(const std::filesystem::path& home, std::int64_t maxBytes)
    : home_(home), path_(home / "Library" / "Caches" / "norvane"), maxBytes_(maxBytes) {
  makePrivateFolder(home, path_);
  struct Found {
    std::string name;
    File file;
    std::int64_t modifiedNanos;
  };
  std::vector<Found> found;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(path_, error)) {
    std::string name = item.path().filename().string();
    std::optional<ParsedName> parsed = parseName(name);
    struct stat status {};
    // A copy whose size is not its name's is not one this daemon made: leave it alone.
    if (!parsed || ::lstat(item.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != parsed->length) {
      continue;
    }
    found.push_back(
        {name, {parsed->length, parsed->version.changedNanos, 0, 0}, nanos(status.st_mtim)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.modifiedNanos, a.name) < std::tie(b.modifiedNanos, b.name);
  });
  std::lock_guard lock(mutex_);
  for (Found& copy : found) {
    copy.file.lastUse = ++uses_;
    total_ += copy.file.length;
    files_.emplace(std::move(copy.name), copy.file);
  }
  // The most recently used first: of two versions that look equally new, it stays.
  for (auto copy = found.rbegin(); copy != found.rend(); ++copy) {
    if (files_.contains(copy->name)) removeOlderVersionsLocked(copy->name);
  }
  trimLocked();
}

std::optional<CachedCopy> CacheFolder::find(const FileVersion& version, std::int64_t length) {
  std::string prefix = version.text() + ".";
  std::lock_guard lock(mutex_);
  auto best = files_.end();
  for (auto file = files_.lower_bound(prefix);
       file != files_.end() && file->first.starts_with(prefix);) {
    struct stat status {};
    auto path = path_ / file->first;
    // Taken away behind the daemon's back: forget it.
    if (::lstat(path.c_str(), &status) != 0 || status.st_size != file->second.length) {
      if (file->second.users > 0) {
        ++file;
      } else {
        total_ -= file->second.length;
        file = files_.erase(file);
      }
      continue;
    }
    if (file->second.length >= length &&
        (best == files_.end() || file->second.length > best->second.length)) {
      best = file;
    }
    ++file;
  }
  if (best == files_.end()) return std::nullopt;
  best->second.lastUse = ++uses_;
  ++best->second.users;
  auto path = path_ / best->first;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return CachedCopy(*this, path, best->second.length);
}

PendingCopy CacheFolder::create() {
  auto path = path_ / (kTemporaryPrefix + randomHex(8));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file && errno == ENOENT) {
    // Taken away while the daemon runs (cache cleaners do): made again, with what it held gone.
    makePrivateFolder(home_, path_);
    file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  return PendingCopy(*this, std::move(path), std::move(file));
}

CachedCopy CacheFolder::admit(const std::string& name, const FileVersion& version,
                              std::int64_t length) {
  std::lock_guard lock(mutex_);
  auto [file, added] = files_.try_emplace(name, File{length, version.changedNanos, 0, 0});
  // Another fetch of the same version and length may have put the same bytes there before.
  if (added) total_ += length;
  file->second.lastUse = ++uses_;
  ++file->second.users;
  removeOlderVersionsLocked(name);
  trimLocked();
  return CachedCopy(*this, path_ / name, length);
}

void CacheFolder::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto file = files_.find(name);
  if (file != files_.end() && file->second.users > 0) --file->second.users;
}

void CacheFolder::removeOlderVersionsLocked(const std::string& name) {
  const File& kept = files_.at(name);
  std::optional<ParsedName> parsed = parseName(name);
  if (!parsed) return;
  std::string prefix = itemPrefix(parsed->version.inode, parsed->version.device);
  const std::string version = parsed->version.text() + ".";
  const std::int64_t changed = kept.changedNanos;
  for (auto file = files_.lower_bound(prefix);
       file != files_.end() && file->first.starts_with(prefix);) {
    auto next = std::next(file);
    // A fetch that started before the file changed may finish after: it leaves a newer copy.
    // Versions changed within one tick of the clock have the same change time; the one cached
    // last is taken as the newer.
    if (!file->first.starts_with(version) && file->second.changedNanos <= changed &&
        file->second.users == 0) {
      removeLocked(file);
    }
    file = next;
  }
}

void CacheFolder::trimLocked() {
  if (total_ <= maxBytes_) return;
  std::vector<std::map<std::string, File>::iterator> unused;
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

void CacheFolder::removeLocked(std::map<std::string, File>::iterator file) {
  auto path = path_ / file->first;
  // Gone already is as good as removed; one that cannot be removed is no longer counted either,
  // so that it is not tried again and again.
  ::unlink(path.c_str());
  total_ -= file->second.length;
  files_.erase(file);
}

}  // namespace NorvaneDaemon
