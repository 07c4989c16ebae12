#include "mount/content_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "mount/mount_log.h"
#include "platform/file_manager.h"
#include "platform/user_database.h"

namespace NorvaneFiles::mount {
namespace {

constexpr std::size_t kLongestStem = 160;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

void makeFolder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
    throw std::runtime_error(path.string() + " is not a folder");
  }
  throw std::runtime_error("cannot make " + path.string() + ": " + std::strerror(errno));
}

void syncFolder(const std::filesystem::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.get()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot sync " + path.string());
  }
}

}  // namespace

std::string cacheFileName(const std::string& identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem;
  for (unsigned char byte : identifier) {
    if (std::isalnum(byte) || byte == '-' || byte == '_') {
      stem.push_back(static_cast<char>(byte));
    } else {
      stem += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  if (stem.empty()) stem = "%";
  if (stem.size() > kLongestStem) {
    stem.resize(kLongestStem);
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(identifier)));
    stem += std::string("~") + hash;
  }
  return stem;
}

std::optional<std::filesystem::path> defaultCacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "norvane";
  }
  std::optional<std::filesystem::path> home = currentUserHome();
  if (!home) return std::nullopt;
  return *home / ".cache" / "norvane";
}

ContentStore::ContentStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code error;
  std::filesystem::create_directories(folder_.parent_path(), error);
  makeFolder(folder_);
  makeFolder(folder_ / "items");
  makeFolder(stagingFolder());
  lock_.reset(::open((folder_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_) throw std::runtime_error("cannot open " + (folder_ / "lock").string());
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("the cache " + folder_.string() + " is in use by another mount");
  }
  for (const auto& entry : std::filesystem::directory_iterator(stagingFolder(), error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "items", error)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) {
      std::filesystem::remove(entry.path(), error);  // a record being written when a run ended
    } else if (auto dot = name.rfind('.'); dot != std::string::npos) {
      names_.insert(name.substr(0, dot));
    }
  }
}

std::filesystem::path ContentStore::itemPath(const std::string& identifier,
                                             const char* suffix) const {
  return folder_ / "items" / (cacheFileName(identifier) + suffix);
}

std::optional<NSFileProviderSyncAnchor> ContentStore::anchor() const {
  auto bytes = NSFileManager::defaultManager().contentsAtPath(folder_ / "anchor", 1 << 20);
  if (!bytes) return std::nullopt;
  return NSFileProviderSyncAnchor{std::move(*bytes)};
}

void ContentStore::setAnchor(const NSFileProviderSyncAnchor& anchor) {
  syncFolder(folder_ / "items");
  replaceFileContents(folder_ / "anchor", anchor.bytes);
}

std::optional<RangeRecord> ContentStore::record(const std::string& identifier) {
  {
    std::lock_guard lock(mutex_);
    if (!names_.contains(cacheFileName(identifier))) return std::nullopt;
  }
  auto text =
      NSFileManager::defaultManager().contentsAtPath(itemPath(identifier, ".ranges"), 64 << 20);
  std::optional<RangeRecord> record;
  if (text) record = decodeRecord(*text);
  if (record && record->identifier == identifier) return record;
  drop(identifier);  // bytes without a usable record are of no use
  return std::nullopt;
}

void ContentStore::saveRecord(const RangeRecord& record) {
  replaceFileContents(itemPath(record.identifier, ".ranges"), encodeRecord(record));
}

UniqueFd ContentStore::openData(const std::string& identifier, std::int64_t size) {
  {
    std::lock_guard lock(mutex_);
    names_.insert(cacheFileName(identifier));
  }
  std::filesystem::path path = itemPath(identifier, ".data");
  UniqueFd data(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct stat status {};
  if (!data || ::fstat(data.get(), &status) != 0 ||
      (status.st_size != size && ::ftruncate(data.get(), size) != 0)) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  return data;
}

void ContentStore::adoptData(const std::string& identifier, const std::filesystem::path& staged) {
  {
    std::lock_guard lock(mutex_);
    names_.insert(cacheFileName(identifier));
  }
  std::filesystem::path path = itemPath(identifier, ".data");
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot rename " + staged.string());
  }
  syncFolder(folder_ / "items");
}

void ContentStore::drop(const std::string& identifier) {
  {
    std::lock_guard lock(mutex_);
    if (!names_.erase(cacheFileName(identifier))) return;
  }
  ::unlink(itemPath(identifier, ".ranges").c_str());
  ::unlink(itemPath(identifier, ".data").c_str());
}

void ContentStore::dropAll() {
  ::unlink((folder_ / "anchor").c_str());
  std::set<std::string> names;
  {
    std::lock_guard lock(mutex_);
    names.swap(names_);
  }
  for (const std::string& name : names) {
    ::unlink((folder_ / "items" / (name + ".ranges")).c_str());
    ::unlink((folder_ / "items" / (name + ".data")).c_str());
  }
}

}  // namespace NorvaneFiles::mount
