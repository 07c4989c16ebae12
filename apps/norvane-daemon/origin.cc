#include "origin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "daemon_log.h"
#include "platform/utf8.h"

namespace NorvaneDaemon {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kMostReportedNames = 4096;

// A name's bytes as text: bytes past ASCII as \xHH.
std::string bytesAsText(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : name) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return text;
}

double seconds(const statx_timestamp& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

std::int64_t nanos(const statx_timestamp& time) {
  return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

// statx of a name in a folder, without following a link. False when the name is gone.
bool statName(int folder, const char* name, struct statx& status) {
  return ::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                 STATX_BASIC_STATS | STATX_BTIME, &status) == 0;
}

Entry entryFor(std::string id, std::string parent, std::string name, const struct statx& status) {
  Entry entry;
  entry.id = std::move(id);
  entry.parent = std::move(parent);
  entry.name = std::move(name);
  entry.isFile = S_ISREG(status.stx_mode);
  if (entry.isFile) entry.size = static_cast<std::int64_t>(status.stx_size);
  // Not every file system keeps a birth time; the modification time stands in for it.
  entry.created =
      (status.stx_mask & STATX_BTIME) ? seconds(status.stx_btime) : seconds(status.stx_mtime);
  entry.modifiedNanos = nanos(status.stx_mtime);
  entry.changedNanos = nanos(status.stx_ctime);
  entry.inode = status.stx_ino;
  return entry;
}

dev_t deviceOf(const struct statx& status) {
  return makedev(status.stx_dev_major, status.stx_dev_minor);
}

// The names in a folder, in byte order, without "." and "..".
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  // A descriptor of its own: a dup would share the read position with `folder`, and every
  // later scan would start where this one ended. closedir closes it.
  UniqueFd copy(::openat(folder, ".", kFolderFlags));
  if (!copy) return names;
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return names;
  copy.release();
  while (const dirent* item = ::readdir(stream)) {
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder still to be read: its parent's descriptor (shared by its siblings) and its name.
struct PendingFolder {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  std::string id;
  std::uint64_t inode;
};

}  // namespace

Origin::Origin(const std::filesystem::path& folder) {
  root_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_) throw std::system_error(errno, std::generic_category(), folder.string());
  struct statx status {};
  if (::statx(root_.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) != 0) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
  device_ = deviceOf(status);
  identity_ = {static_cast<std::uint64_t>(device_), status.stx_ino};
  auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(folder));
  name_ = absolute.filename().string();
  if (name_.empty()) name_ = absolute.string();  // the origin is "/"
}

Snapshot Origin::scan(const std::function<void(int folder)>& folderOpened) const {
  Snapshot snapshot;
  struct statx status {};
  if (::statx(root_.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
    return snapshot;
  }
  snapshot.entries.emplace(kRootID, entryFor(kRootID, kRootID, name_, status));
  snapshot.children[kRootID];
  std::unordered_set<std::uint64_t> seen{status.stx_ino};

  // Depth first, with the folders still to read on a stack; a folder's descriptor stays open
  // only while some of its subfolders wait, so at most about one per level is open.
  auto rootCopy = std::make_shared<UniqueFd>(::openat(root_.get(), ".", kFolderFlags));
  std::vector<PendingFolder> pending;
  auto readFolder = [&](const std::shared_ptr<UniqueFd>& folder, const std::string& folderID) {
    if (folderOpened) folderOpened(folder->get());
    auto& children = snapshot.children[folderID];
    for (const std::string& name : namesIn(folder->get())) {
      // Item objects carry names as JSON text, which must be UTF-8.
      if (!NorvaneFiles::isValidUTF8(name)) {
        reportUnusableName(folderID, name);
        continue;
      }
      if (!statName(folder->get(), name.c_str(), status)) continue;
      bool isFolder = S_ISDIR(status.stx_mode);
      if (!S_ISREG(status.stx_mode) && !(isFolder && deviceOf(status) == device_)) continue;
      if (!seen.insert(status.stx_ino).second) continue;  // another link to a file seen
      std::string id = std::to_string(status.stx_ino);
      children.push_back(id);
      snapshot.entries.emplace(id, entryFor(id, folderID, name, status));
      if (isFolder) pending.push_back({folder, name, id, status.stx_ino});
    }
  };
  readFolder(rootCopy, kRootID);
  while (!pending.empty()) {
    PendingFolder next = std::move(pending.back());
    pending.pop_back();
    auto folder =
        std::make_shared<UniqueFd>(::openat(next.parent->get(), next.name.c_str(), kFolderFlags));
    next.parent.reset();
    struct stat opened {};
    // The name may have been replaced since it was read; then what it holds is not served.
    if (!*folder || ::fstat(folder->get(), &opened) != 0 || opened.st_ino != next.inode) {
      snapshot.children[next.id];
      continue;
    }
    readFolder(folder, next.id);
  }
  return snapshot;
}

void Origin::reportUnusableName(const std::string& folderID, const std::string& name) const {
  {
    std::lock_guard lock(reported_->mutex);
    // Bounded: past that many, a name may be logged again.
    if (reported_->names.size() >= kMostReportedNames) reported_->names.clear();
    if (!reported_->names.emplace(folderID, name).second) return;
  }
  daemonLog().error("not served: a name that is not UTF-8 in folder {}: \"{}\"", folderID,
                    bytesAsText(name));
}

UniqueFd Origin::openFile(const Snapshot& snapshot, const Entry& entry) const {
  std::vector<std::string> names = snapshot.namesFromRoot(entry);
  if (names.empty() || !entry.isFile) return {};
  UniqueFd folder(::dup(root_.get()));
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder.reset(::openat(folder.get(), names[i].c_str(), kFolderFlags));
    if (!folder) return {};
  }
  // O_NONBLOCK: opening a fifo put in the file's place must not wait for a writer.
  UniqueFd file(
      ::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_ino != entry.inode || status.st_dev != device_) {
    return {};
  }
  ::fcntl(file.get(), F_SETFL, 0);
  return file;
}

}  // namespace NorvaneDaemon
