#include "folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::UniqueFd;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// What an entry's status must tell; the birth time only where the file system keeps one.
constexpr unsigned kStatusWanted =
    STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;

std::int64_t nanosOf(const statx_timestamp& time) {
  return time.tv_sec * 1'000'000'000LL + time.tv_nsec;
}

double secondsOf(const statx_timestamp& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// A type the origin never serves, as the folder's listing tells it (DT_UNKNOWN tells nothing).
bool neverServed(unsigned char type) {
  return type == DT_LNK || type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

// A failure that says nothing of the folder itself: another try may well read it.
bool passing(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// What is known of a folder that could not be read for a passing reason: nothing.
FolderContents unreadFolder() {
  FolderContents contents;
  contents.unread = true;
  return contents;
}

// A folder still to be read: its parent's descriptor (shared by its siblings) and its name.
struct Pending {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  std::uint64_t inode = 0;
  std::string id;
};

// What a folder's listing and its entries' status tell of one entry, before it becomes one.
struct Found {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNanos = 0;
  std::int64_t changedNanos = 0;
  double created = 0;
  std::uint32_t nameAt = 0;
  std::uint32_t nameSize = 0;
  bool isFile = false;
};

// One read() under way: the folders waiting, and what was read.
class Walk {
 public:
  Walk(const FolderReader& reader, Pending root) : reader_(reader), rootInode_(root.inode) {
    claimed_.insert(root.inode);
    pending_.push_back(std::move(root));
  }

  // Reads folders until none is left for anyone. Never throws: a failure ends the walk and is
  // kept for result().
  void work() noexcept {
    while (std::optional<Pending> next = take()) {
      try {
        std::vector<Pending> found;
        FolderContents contents = readFolder(*next, found);
        finish(next->inode, std::move(contents), found);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        pending_.clear();
        --busy_;
        wake_.notify_all();
      }
    }
  }

  std::unordered_map<std::uint64_t, FolderContents> result() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(read_);
  }

 private:
  // The next folder to read, or nothing once none is waiting and none is being read (which
  // could find more).
  std::optional<Pending> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !pending_.empty() || busy_ == 0; });
    if (pending_.empty()) return std::nullopt;
    Pending next = std::move(pending_.back());
    pending_.pop_back();
    ++busy_;
    return next;
  }

  void finish(std::uint64_t inode, FolderContents contents, std::vector<Pending>& found) {
    std::lock_guard lock(mutex_);
    read_.emplace(inode, std::move(contents));
    for (Pending& folder : found) {
      // A folder met again (a bind mount of one above it) is read once, and never walked into
      // twice.
      if (claimed_.insert(folder.inode).second) pending_.push_back(std::move(folder));
    }
    --busy_;
    wake_.notify_all();
  }

  FolderContents readFolder(Pending& next, std::vector<Pending>& subfolders) {
    const int descriptor = ::openat(next.parent->get(), next.name.c_str(), kOpenFolder);
    if (descriptor < 0 && passing(errno)) return unreadFolder();
    auto folder = std::make_shared<UniqueFd>(descriptor);
    next.parent.reset();
    struct stat opened {};
    // The name may have been replaced since it was read; then what it holds is not served.
    if (!*folder || ::fstat(folder->get(), &opened) != 0 || opened.st_ino != next.inode) {
      return {};
    }
    if (reader_.folderOpened) {
      std::lock_guard lock(callbackMutex_);
      reader_.folderOpened(folder->get());
    }
    std::string names;
    std::vector<Found> found;
    alignas(dirent64) char buffer[32768];
    for (;;) {
      ssize_t size = ::getdents64(folder->get(), buffer, sizeof buffer);
      if (size < 0 && passing(errno)) return unreadFolder();
      if (size <= 0) break;
      for (ssize_t at = 0; at < size;) {
        const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
        at += item->d_reclen;
        if (!add(folder->get(), next.inode, *item, names, found)) return unreadFolder();
      }
    }
    auto nameOf = [&names](const Found& item) {
      return std::string_view(names).substr(item.nameAt, item.nameSize);
    };
    std::sort(found.begin(), found.end(),
              [&nameOf](const Found& a, const Found& b) { return nameOf(a) < nameOf(b); });
    FolderContents contents;
    contents.entries.reserve(found.size());
    contents.children.reserve(found.size());
    contents.walk.reserve(found.size());
    for (const Found& item : found) {
      if (item.inode == rootInode_) continue;
      std::string id = std::to_string(item.inode);
      auto [at, added] = contents.entries.try_emplace(id);
      if (!added) continue;  // another name, in this folder, of an item met before
      Entry& entry = at->second;
      entry.id = id;
      entry.parent = next.id;
      entry.name = nameOf(item);
      entry.isFile = item.isFile;
      entry.size = item.size;
      entry.created = item.created;
      entry.modifiedNanos = item.modifiedNanos;
      entry.changedNanos = item.changedNanos;
      entry.inode = item.inode;
      contents.children.push_back(id);
      contents.walk.push_back(&entry);
      if (!item.isFile) {
        contents.folders.emplace_back(item.inode, id);
        subfolders.push_back({folder, std::string(nameOf(item)), item.inode, std::move(id)});
      }
    }
    return contents;
  }

  // Adds the entry that `item` names, if it is served. False when its status could not be read
  // for a passing reason.
  bool add(int folder, std::uint64_t folderInode, const dirent64& item, std::string& names,
           std::vector<Found>& found) {
    const std::string_view name = item.d_name;
    if (name == "." || name == ".." || neverServed(item.d_type)) return true;
    // Item objects carry names as JSON text, which must be UTF-8.
    if (!NorvaneFiles::isValidUTF8(name)) {
      if (reader_.unusableName) reader_.unusableName(folderInode, name);
      return true;
    }
    struct statx status {};
    if (::statx(folder, item.d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatusWanted,
                &status) != 0) {
      return !passing(errno);  // else gone since it was listed
    }
    const bool isFolder = S_ISDIR(status.stx_mode);
    if (!S_ISREG(status.stx_mode) &&
        !(isFolder && makedev(status.stx_dev_major, status.stx_dev_minor) == reader_.device)) {
      return true;
    }
    Found entry;
    entry.inode = status.stx_ino;
    entry.isFile = !isFolder;
    if (entry.isFile) entry.size = static_cast<std::int64_t>(status.stx_size);
    entry.modifiedNanos = nanosOf(status.stx_mtime);
    entry.changedNanos = nanosOf(status.stx_ctime);
    // Not every file system keeps a birth time; the modification time stands in for it.
    entry.created =
        (status.stx_mask & STATX_BTIME) ? secondsOf(status.stx_btime) : secondsOf(status.stx_mtime);
    entry.nameAt = static_cast<std::uint32_t>(names.size());
    entry.nameSize = static_cast<std::uint32_t>(name.size());
    names.append(name);
    found.push_back(entry);
    return true;
  }

  const FolderReader& reader_;
  const std::uint64_t rootInode_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;                            // guarded by mutex_
  std::size_t busy_ = 0;                                    // guarded by mutex_
  std::unordered_set<std::uint64_t> claimed_;               // guarded by mutex_
  std::unordered_map<std::uint64_t, FolderContents> read_;  // guarded by mutex_
  std::exception_ptr failure_;                              // guarded by mutex_
  std::mutex callbackMutex_;                                // one folderOpened call at a time
};

}  // namespace

std::unordered_map<std::uint64_t, FolderContents> FolderReader::read(
    int root, std::uint64_t rootInode) const {
  // The root is opened again like any folder, so that its descriptor is the walk's own.
  const int descriptor = ::dup(root);
  if (descriptor < 0) {
    std::unordered_map<std::uint64_t, FolderContents> nothing;
    if (passing(errno)) nothing.emplace(rootInode, unreadFolder());
    return nothing;
  }
  auto parent = std::make_shared<UniqueFd>(descriptor);
  Walk walk(*this, Pending{std::move(parent), ".", rootInode, kRootID});
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&walk] { walk.work(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones there are read it all
    }
  }
  walk.work();
  for (std::thread& helper : helpers) helper.join();
  return walk.result();
}

}  // namespace NorvaneDaemon
