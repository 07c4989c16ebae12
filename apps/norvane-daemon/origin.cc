#include "origin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "daemon_log.h"
#include "folder_reader.h"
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

dev_t deviceOf(const struct statx& status) {
  return makedev(status.stx_dev_major, status.stx_dev_minor);
}

// Folders read side by side: enough to keep a few disk requests and processors busy, few enough
// that a small machine is not swamped.
unsigned scanThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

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
  Entry& root = snapshot.entries[kRootID];
  root.id = root.parent = kRootID;
  root.name = name_;
  // Not every file system keeps a birth time; the modification time stands in for it.
  root.created =
      (status.stx_mask & STATX_BTIME) ? seconds(status.stx_btime) : seconds(status.stx_mtime);
  root.modifiedNanos = nanos(status.stx_mtime);
  root.changedNanos = nanos(status.stx_ctime);
  root.inode = status.stx_ino;

  FolderReader reader;
  reader.folderOpened = folderOpened;
  reader.unusableName = [this, rootInode = root.inode](std::uint64_t folder,
                                                       std::string_view name) {
    reportUnusableName(folder == rootInode ? kRootID : std::to_string(folder), std::string(name));
  };
  reader.device = device_;
  reader.threads = scanThreads();
  std::unordered_map<std::uint64_t, FolderContents> folders = reader.read(root_.get(), root.inode);
  std::size_t items = 0;
  for (const auto& [inode, contents] : folders) items += contents.entries.size();
  snapshot.entries.reserve(items + 1);
  snapshot.children.reserve(folders.size() + 1);
  snapshot.walk.reserve(items);

  // Depth first from the root, a folder whole before the folders it holds, the last of those
  // first: a file reached by several hard links is served once, at the first name met.
  std::vector<std::pair<std::uint64_t, std::string>> pending;
  auto list = [&](std::uint64_t folder, const std::string& folderID) {
    std::vector<std::string>& children = snapshot.children[folderID];
    auto found = folders.find(folder);
    if (found == folders.end()) return;
    FolderContents& contents = found->second;
    if (contents.unread) snapshot.unread.push_back(folderID);
    snapshot.entries.merge(contents.entries);
    // What is left was met before, at another name.
    auto metBefore = [&contents](const std::string& id) { return contents.entries.contains(id); };
    if (!contents.entries.empty()) {
      std::erase_if(contents.children, metBefore);
      std::erase_if(contents.walk, [&](const Entry* entry) { return metBefore(entry->id); });
    }
    children = std::move(contents.children);
    snapshot.walk.insert(snapshot.walk.end(), contents.walk.begin(), contents.walk.end());
    for (auto& [inode, id] : contents.folders) {
      if (!metBefore(id)) pending.emplace_back(inode, std::move(id));
    }
  };
  list(root.inode, kRootID);
  while (!pending.empty()) {
    auto [folder, id] = std::move(pending.back());
    pending.pop_back();
    list(folder, id);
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
