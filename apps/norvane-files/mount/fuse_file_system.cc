#include "mount/fuse_file_system.h"

#include <sys/statvfs.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mount/file_names.h"

namespace NorvaneFiles::mount {
namespace {

constexpr std::string_view kIdentifierAttribute = "user.norvane.id";

FuseFileSystem& fileSystem(fuse_req_t request) {
  return *static_cast<FuseFileSystem*>(fuse_req_userdata(request));
}

// What an open folder reads: the listing as it was at opendir.
struct DirectoryHandle {
  std::shared_ptr<const Listing> listing;
  Inode self;
  Inode parent;
};

DirectoryHandle& directoryHandle(const fuse_file_info* info) {
  return *reinterpret_cast<DirectoryHandle*>(info->fh);
}

void initialise(void*, fuse_conn_info* connection) {
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  connection->max_background = 64;
}

void replyEntry(fuse_req_t request, Inode parent, const Entry& entry) {
  FuseFileSystem& fs = fileSystem(request);
  fuse_entry_param reply{};
  reply.ino = entry.inode;
  reply.attr = fs.state().enter(parent, entry);
  reply.attr_timeout = fs.timeouts().attributes;
  reply.entry_timeout = fs.timeouts().entry;
  // A request interrupted meanwhile never gave the kernel its entry.
  if (fuse_reply_entry(request, &reply) != 0) fs.state().forget(entry.inode, 1);
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  fileSystem(request).loader().withListing(
      parent, [request, parent, name = std::string(name)](std::shared_ptr<const Listing> listing,
                                                          int error) {
        if (!listing) return (void)fuse_reply_err(request, error);
        if (const Entry* entry = listing->find(name)) return replyEntry(request, parent, *entry);
        fuse_entry_param absent{};
        absent.entry_timeout = fileSystem(request).timeouts().negative;
        fuse_reply_entry(request, &absent);
      });
}

void forget(fuse_req_t request, fuse_ino_t inode, uint64_t count) {
  fileSystem(request).state().forget(inode, count);
  fuse_reply_none(request);
}

void forgetMany(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  MountState& state = fileSystem(request).state();
  for (size_t index = 0; index < count; ++index) {
    state.forget(forgets[index].ino, forgets[index].nlookup);
  }
  fuse_reply_none(request);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  FuseFileSystem& fs = fileSystem(request);
  auto attributes = fs.state().attributes(inode);
  if (!attributes) return (void)fuse_reply_err(request, ENOENT);
  fuse_reply_attr(request, &*attributes, fs.timeouts().attributes);
}

void opendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* lent) {
  fileSystem(request).loader().withListing(
      inode,
      [request, inode, info = *lent](std::shared_ptr<const Listing> listing, int error) mutable {
        if (!listing) return (void)fuse_reply_err(request, error);
        FuseFileSystem& fs = fileSystem(request);
        info.cache_readdir = 1;
        info.keep_cache = fs.listingUnchangedSinceLastOpen(inode, listing) ? 1 : 0;
        auto handle = std::make_unique<DirectoryHandle>(
            DirectoryHandle{listing, inode, fs.state().parentOf(inode)});
        info.fh = reinterpret_cast<uint64_t>(handle.get());
        if (fuse_reply_open(request, &info) == 0) handle.release();
      });
}

void releasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  std::unique_ptr<DirectoryHandle> closing(&directoryHandle(info));
  fuse_reply_err(request, 0);
}

// Offsets: 0 is ".", 1 is "..", 2 + N is the listing's entry N. Each entry carries the offset
// of the next one.
void readDirectory(fuse_req_t request, size_t size, off_t offset, fuse_file_info* info, bool plus) {
  FuseFileSystem& fs = fileSystem(request);
  const DirectoryHandle& handle = directoryHandle(info);
  const auto& entries = handle.listing->entries();
  std::vector<char> buffer(size);
  size_t used = 0;
  auto add = [&](const char* name, const struct stat& attributes, const Entry* entry, off_t next) {
    size_t room = size - used;
    size_t needed;
    if (plus) {
      fuse_entry_param param{};
      param.attr = attributes;
      if (entry) {  // "." and ".." carry no entry: the kernel keeps no lookup for them
        param.ino = entry->inode;
        param.attr_timeout = fs.timeouts().attributes;
        param.entry_timeout = fs.timeouts().entry;
      }
      needed = fuse_add_direntry_plus(request, buffer.data() + used, room, name, &param, next);
    } else {
      needed = fuse_add_direntry(request, buffer.data() + used, room, name, &attributes, next);
    }
    if (needed > room) return false;
    used += needed;
    return true;
  };
  for (off_t position = offset; position < static_cast<off_t>(entries.size()) + 2; ++position) {
    if (position < 2) {
      struct stat dot {};
      dot.st_ino = position == 0 ? handle.self : handle.parent;
      dot.st_mode = S_IFDIR;
      if (!add(position == 0 ? "." : "..", dot, nullptr, position + 1)) break;
      continue;
    }
    const Entry& entry = entries[static_cast<size_t>(position - 2)];
    struct stat attributes {};
    if (plus) {
      attributes = fs.state().enter(handle.self, entry);
    } else {
      attributes.st_ino = entry.inode;
      attributes.st_mode = entry.item && !isFolder(*entry.item) ? S_IFREG : S_IFDIR;
    }
    if (!add(entry.name.c_str(), attributes, &entry, position + 1)) {
      if (plus) fs.state().forget(entry.inode, 1);  // it did not fit: the kernel never saw it
      break;
    }
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void readdir(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  readDirectory(request, size, offset, info, false);
}

void readdirplus(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
  readDirectory(request, size, offset, info, true);
}

void open(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC)) {
    return (void)fuse_reply_err(request, EROFS);
  }
  fuse_reply_open(request, info);
}

void read(fuse_req_t request, fuse_ino_t, size_t, off_t, fuse_file_info*) {
  fuse_reply_err(request, EIO);  // contents are not brought in yet
}

void release(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

void statfs(fuse_req_t request, fuse_ino_t) {
  struct statvfs status {};
  status.f_bsize = 4096;
  status.f_frsize = 4096;
  status.f_files = fileSystem(request).state().nodeCount();
  status.f_namemax = kMaxNameLength;
  status.f_flag = ST_RDONLY;
  fuse_reply_statfs(request, &status);
}

void replyAttributeValue(fuse_req_t request, std::string_view value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(request, value.size());
  if (size < value.size()) return (void)fuse_reply_err(request, ERANGE);
  fuse_reply_buf(request, value.data(), value.size());
}

void getxattr(fuse_req_t request, fuse_ino_t inode, const char* name, size_t size) {
  auto identifier = fileSystem(request).state().identifierOf(inode);
  if (!identifier) return (void)fuse_reply_err(request, ENOENT);
  std::string_view wanted(name);
  // Only user attributes exist here. Saying so for the others (security, system, trusted) lets
  // programs such as ls stop asking for each file, as they do on file systems without them.
  if (!wanted.starts_with("user.")) return (void)fuse_reply_err(request, EOPNOTSUPP);
  if (wanted != kIdentifierAttribute) return (void)fuse_reply_err(request, ENODATA);
  replyAttributeValue(request, identifier->rawValue(), size);
}

void listxattr(fuse_req_t request, fuse_ino_t, size_t size) {
  // Every node has its identifier; the list holds each name with its terminating NUL.
  std::string names(kIdentifierAttribute);
  names.push_back('\0');
  replyAttributeValue(request, names, size);
}

void readOnly(fuse_req_t request) { fuse_reply_err(request, EROFS); }

}  // namespace

FuseFileSystem::FuseFileSystem(MountState& state, ListingLoader& loader, CacheTimeouts timeouts)
    : state_(state), loader_(loader), timeouts_(timeouts) {}

bool FuseFileSystem::listingUnchangedSinceLastOpen(Inode folder,
                                                   const std::shared_ptr<const Listing>& listing) {
  std::lock_guard lock(mutex_);
  auto& last = lastOpened_[folder];
  bool unchanged = last.lock() == listing;
  last = listing;
  return unchanged;
}

const fuse_lowlevel_ops& FuseFileSystem::operations() {
  static const fuse_lowlevel_ops table = [] {
    fuse_lowlevel_ops ops{};
    ops.init = initialise;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forgetMany;
    ops.getattr = getattr;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.readdirplus = readdirplus;
    ops.releasedir = releasedir;
    ops.open = open;
    ops.read = read;
    ops.release = release;
    ops.statfs = statfs;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.setattr = [](fuse_req_t r, fuse_ino_t, struct stat*, int, fuse_file_info*) { readOnly(r); };
    ops.mknod = [](fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { readOnly(r); };
    ops.mkdir = [](fuse_req_t r, fuse_ino_t, const char*, mode_t) { readOnly(r); };
    ops.unlink = [](fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); };
    ops.rmdir = [](fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); };
    ops.symlink = [](fuse_req_t r, const char*, fuse_ino_t, const char*) { readOnly(r); };
    ops.rename = [](fuse_req_t r, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
      readOnly(r);
    };
    ops.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { readOnly(r); };
    ops.write = [](fuse_req_t r, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
      readOnly(r);
    };
    ops.create = [](fuse_req_t r, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
      readOnly(r);
    };
    ops.setxattr = [](fuse_req_t r, fuse_ino_t, const char*, const char*, size_t, int) {
      readOnly(r);
    };
    ops.removexattr = [](fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); };
    return ops;
  }();
  return table;
}

}  // namespace NorvaneFiles::mount
