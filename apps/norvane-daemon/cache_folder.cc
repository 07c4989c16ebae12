#include "cache_folder.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "private_folder.h"
#include "random_text.h"

namespace NorvaneDaemon {
namespace {

constexpr const char* kTemporaryPrefix = ".partial-";

std::int64_t nanos(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

std::string copyName(const FileVersion& version, std::int64_t length) {
  return version.text() + "." + std::to_string(length);
}

}  // namespace

FileVersion FileVersion::of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), nanos(status.st_mtim), nanos(status.st_ctim)};
}

std::string FileVersion::text() const {
  return std::to_string(inode) + "-" + std::to_string(device) + "-" + std::to_string(size) + "-" +
         std::to_string(modifiedNanos) + "-" + std::to_string(changedNanos);
}

PendingCopy::PendingCopy(std::filesystem::path path, UniqueFd file)
    : path_(std::move(path)), file_(std::move(file)) {}

PendingCopy::~PendingCopy() {
  if (file_ && !published_) ::unlink(path_.c_str());
}

CachedCopy PendingCopy::publish(const FileVersion& version, std::int64_t length) {
  auto target = path_.parent_path() / copyName(version, length);
  // Two fetches of the same version and length write the same bytes, so either may win.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), target.string());
  }
  published_ = true;
  return {target, length};
}

CacheFolder::CacheFolder(const std::filesystem::path& home)
    : path_(home / "Library" / "Caches" / "norvane") {
  makePrivateFolder(home, path_);
}

std::optional<CachedCopy> CacheFolder::find(const FileVersion& version, std::int64_t length) const {
  std::string prefix = version.text() + ".";
  std::optional<CachedCopy> best;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(path_, error)) {
    std::string name = item.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::int64_t held = 0;
    const char* digits = name.data() + prefix.size();
    auto [end, failure] = std::from_chars(digits, name.data() + name.size(), held);
    if (failure != std::errc() || end != name.data() + name.size()) continue;
    struct stat status {};
    // A copy whose size is not its name's is not one this daemon made: leave it alone.
    if (::lstat(item.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != held) {
      continue;
    }
    if (held >= length && (!best || held > best->length)) best = CachedCopy{item.path(), held};
  }
  return best;
}

PendingCopy CacheFolder::create() const {
  auto path = path_ / (kTemporaryPrefix + randomHex(8));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) throw std::system_error(errno, std::generic_category(), path.string());
  return PendingCopy(std::move(path), std::move(file));
}

}  // namespace NorvaneDaemon
