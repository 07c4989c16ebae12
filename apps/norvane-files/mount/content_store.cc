/*
 * Keeps cached items on disk as pairs of data and record files, and holds the folder exclusively
 * for as long as the store lives. The constructor opens the folders, takes the lock and rebuilds
 * the set of known stems from the file names it finds. After that, an identifier is turned into a
 * stem, the set says whether files may exist, and the files are reached relative to the stored
 * descriptors. The mutex covers that set alone and is released before disk work, so a stem enters
 * the set before its files are made and leaves it before they are unlinked.
 */
#include "mount/content_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "mount/cache_files.h"
#include "platform/user_database.h"

namespace NorvaneFiles::mount {
namespace {

// A shortened stem has 160 + 1 + 16 = 177 characters, which with ".ranges" makes 184, below the
// 255 bytes Linux file systems commonly allow for a name.
constexpr std::size_t kLongestStem = 160;

// FNV-1a, with the multiplication wrapping modulo 2^64. The result ends up in file names, so it
// must stay the same from run to run, which std::hash does not promise.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Without a trailing separator, which would make even O_NOFOLLOW follow a link in the last part.
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  // "/a/b/" has an empty last part and becomes "/a/b"; "/" has no relative path and stays as it
  // is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::string cacheFileName(const std::string& identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem;
  for (unsigned char byte : identifier) {
    if (std::isalnum(byte) || byte == '-' || byte == '_') {
      stem.push_back(static_cast<char>(byte));
    } else {
      // "a/b" becomes "a%2Fb". Since '%' and '.' are escaped too, different identifiers give
      // different unshortened stems, and a stem never holds a dot.
      stem += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  // No other identifier gives a lone "%", because an escape always has two digits after it.
  if (stem.empty()) stem = "%";
  if (stem.size() > kLongestStem) {
    // The cut may split an escape, which does no harm as stems are never decoded. The hash covers
    // the whole identifier, and '~' keeps shortened stems apart from unshortened ones.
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

ContentStore::ContentStore(std::filesystem::path folder)
    : folder_(withoutTrailingSeparator(folder)), owner_(::geteuid()) {
  std::error_code error;
  std::filesystem::create_directories(folder_.parent_path(), error);
  root_ = openPrivateFolder(AT_FDCWD, folder_, folder_, owner_);
  items_ = openPrivateFolder(root_.get(), "items", folder_ / "items", owner_);
  staging_ = openPrivateFolder(root_.get(), "staging", folder_ / "staging", owner_);
  const std::filesystem::path lockPath = folder_ / "lock";
  // Non-blocking, so that a FIFO in its place cannot hang the open.
  lock_.reset(::openat(root_.get(), "lock",
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!lock_) {
    int error = errno;
    throw std::runtime_error(error == ELOOP ? lockPath.string() + " is a link, not a file"
                                            : "cannot open " + lockPath.string() + ": " +
                                                  std::strerror(error));
  }
  struct stat status {};
  if (::fstat(lock_.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw std::runtime_error(lockPath.string() + " is not a regular file");
  }
  // The kernel releases this lock when the descriptor closes, even after a crash, so a leftover
  // lock file does not block the next run.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    throw std::runtime_error("the cache " + folder_.string() + " is in use by another mount");
  }
  // Cleaning must wait for the lock: before it, these could be files that a running mount is
  // using.
  for (const std::string& name : folderEntries(staging_.get())) removeAllAt(staging_.get(), name);
  for (const std::string& name : folderEntries(items_.get())) {
    // Tested before the split at the last dot, which would turn a name like "a.ranges.tmp" into
    // the stem "a.ranges".
    if (name.ends_with(".tmp")) {
      removeAllAt(items_.get(), name);  // a record being written when a run ended
    } else if (auto dot = name.rfind('.'); dot != std::string::npos) {
      names_.insert(name.substr(0, dot));
    }
  }
}

std::optional<NSFileProviderSyncAnchor> ContentStore::anchor() const {
  auto bytes = readFileAt(root_.get(), "anchor", 1 << 20);
  if (!bytes) return std::nullopt;
  return NSFileProviderSyncAnchor{std::move(*bytes)};
}

void ContentStore::setAnchor(const NSFileProviderSyncAnchor& anchor) {
  // If the anchor reached the disk first, a crash could bring back a dropped item's old bytes
  // under an anchor that counts them as current.
  syncFolder(items_.get(), folder_ / "items");
  replaceFileContents(root_.get(), "anchor", anchor.bytes);
}

std::optional<RangeRecord> ContentStore::record(const std::string& identifier) {
  const std::string stem = cacheFileName(identifier);
  {
    std::lock_guard lock(mutex_);
    if (!names_.contains(stem)) return std::nullopt;
  }
  auto text = readFileAt(items_.get(), stem + ".ranges", 64 << 20);
  std::optional<RangeRecord> record;
  if (text) record = decodeRecord(*text);
  // Shortened stems can collide, so the full identifier decides. On a mismatch the files under the
  // stem are removed, whichever identifier they belong to.
  if (record && record->identifier == identifier) return record;
  drop(identifier);  // bytes without a usable record are of no use
  return std::nullopt;
}

// Does not add the stem to names_: openData() or adoptData() must have done so, or record() will
// not find what is saved here.
void ContentStore::saveRecord(const RangeRecord& record) {
  replaceFileContents(items_.get(), cacheFileName(record.identifier) + ".ranges",
                      encodeRecord(record));
}

UniqueFd ContentStore::openData(const std::string& identifier, std::int64_t size) {
  const std::string stem = cacheFileName(identifier);
  {
    std::lock_guard lock(mutex_);
    names_.insert(stem);
  }
  ledger_.made(stem, identifier);
  UniqueFd data = openOwnFileAt(items_.get(), stem + ".data", owner_);
  struct stat status {};
  // Growing the file leaves a hole that reads as zeros and takes no data blocks; only the record
  // tells such zeros from real bytes.
  if (!data || ::fstat(data.get(), &status) != 0 ||
      (status.st_size != size && ::ftruncate(data.get(), size) != 0)) {
    int error = errno;
    throw std::system_error(error, std::generic_category(),
                            "cannot open " + (folder_ / "items" / (stem + ".data")).string());
  }
  return data;
}

std::filesystem::path ContentStore::stagingFolder() const {
  return "/proc/self/fd/" + std::to_string(staging_.get());
}

void ContentStore::adoptData(const std::string& identifier, const std::filesystem::path& staged) {
  // Renamed through the staging folder's descriptor, so only a file directly inside it.
  if (staged.parent_path().lexically_normal() != stagingFolder()) {
    throw std::system_error(EXDEV, std::generic_category(),
                            staged.string() + " is not in " + stagingFolder().string());
  }
  const std::string stem = cacheFileName(identifier);
  {
    std::lock_guard lock(mutex_);
    names_.insert(stem);
  }
  ledger_.made(stem, identifier);
  // The rename replaces an older data file in one step; descriptors already open on that one keep
  // its bytes.
  if (::renameat(staging_.get(), staged.filename().c_str(), items_.get(),
                 (stem + ".data").c_str()) != 0) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot rename " + staged.string());
  }
  syncFolder(items_.get(), folder_ / "items");
}

void ContentStore::drop(const std::string& identifier) { dropStem(cacheFileName(identifier)); }

void ContentStore::dropStem(const std::string& stem) {
  {
    std::lock_guard lock(mutex_);
    if (!names_.erase(stem)) return;
  }
  // The record goes first, so an interruption leaves at worst data without a record, which
  // record() discards.
  ledger_.dropped(stem);
  ::unlinkat(items_.get(), (stem + ".ranges").c_str(), 0);
  ::unlinkat(items_.get(), (stem + ".data").c_str(), 0);
}

void ContentStore::dropAll() {
  ::unlinkat(root_.get(), "anchor", 0);
  std::set<std::string> names;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole set at once makes the items unknown to record() and measure() while the
    // slower unlinking runs without the mutex.
    names.swap(names_);
  }
  ledger_.clear();
  for (const std::string& name : names) {
    ::unlinkat(items_.get(), (name + ".ranges").c_str(), 0);
    ::unlinkat(items_.get(), (name + ".data").c_str(), 0);
  }
}

std::vector<std::string> ContentStore::stems() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

std::optional<CacheLedger::Entry> ContentStore::measure(const std::string& stem) {
  {
    std::lock_guard lock(mutex_);
    if (!names_.contains(stem)) return std::nullopt;
  }
  auto text = readFileAt(items_.get(), stem + ".ranges", 64 << 20);
  std::optional<RangeRecord> record;
  if (text) record = decodeRecord(*text);
  struct stat status {};
  // Only the stem is known here, so it is recomputed from the record's identifier to check that
  // they match. Unlike record(), a failure removes nothing.
  if (!record || cacheFileName(record->identifier) != stem ||
      ::fstatat(items_.get(), (stem + ".data").c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  CacheLedger::Entry entry;
  entry.identifier = record->identifier;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes, even for a sparse file of a gigabyte.
  entry.allocated = std::int64_t{status.st_blocks} * 512;
  entry.size = record->size;
  entry.present = record->present.total();
  entry.lastOpened = double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
  return entry;
}

std::int64_t ContentStore::allocatedBytes(int data) {
  struct stat status {};
  if (::fstat(data, &status) != 0) return 0;
  return std::int64_t{status.st_blocks} * 512;
}

std::optional<ContentStore::Space> ContentStore::space() const {
  struct statvfs status {};
  if (::fstatvfs(root_.get(), &status) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for privileged users. Both counts are in f_frsize units:
  // 1000 blocks of 4096 give 4096000 bytes.
  return Space{std::int64_t(status.f_bavail) * std::int64_t(status.f_frsize),
               std::int64_t(status.f_blocks) * std::int64_t(status.f_frsize)};
}

}  // namespace NorvaneFiles::mount
