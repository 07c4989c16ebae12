#include "mount/fuse_file_system.h"

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mount/file_names.h"
#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

constexpr std::string_view kIdentifierAttribute = "user.norvane.id";
constexpr std::string_view kStateAttribute = "user.norvane.state";
constexpr std::string_view kStatusAttribute = "user.norvane.status";

FuseFileSystem& fileSystem(fuse_req_t request) {
  return *static_cast<FuseFileSystem*>(fuse_req_userdata(request));
}

DirectoryHandle& directoryHandle(const fuse_file_info* info) {
  return OpenHandles<DirectoryHandle>::at(info->fh);
}

void initialise(void*, fuse_conn_info* connection) {
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  connection->max_background = 64;
}

// A request waiting for a folder's listing is answered EINTR when the program that made it is
// interrupted: a slow or hung daemon never holds it (the kernel cannot end a request the mount
// has read, not even for SIGKILL, until the mount answers).
void interruptedListing(fuse_req_t request, void* wait) {
  fileSystem(request).loader().interrupt(reinterpret_cast<std::uintptr_t>(wait));
}

std::uint64_t interruptibleWait(fuse_req_t request) {
  std::uint64_t wait = fileSystem(request).loader().newWaitId();
  fuse_req_interrupt_func(request, interruptedListing, reinterpret_cast<void*>(wait));
  return wait;
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  std::uint64_t wait = interruptibleWait(request);
  fileSystem(request).loader().withListing(
      parent,
      [request, parent, name = std::string(name)](std::shared_ptr<const Listing> listing,
                                                  int error) {
        if (!listing) return (void)fuse_reply_err(request, error);
        FuseFileSystem& fs = fileSystem(request);
        // The folder's current listing, which may be newer than the one just handed over.
        auto found = fs.state().lookup(parent, name, *listing);
        fuse_entry_param reply{};
        if (!found) {
          reply.entry_timeout = fs.timeouts().negative;
          return (void)fuse_reply_entry(request, &reply);
        }
        reply.ino = found->inode;
        reply.attr = found->attributes;
        if (auto identifier = fs.state().identifierOf(found->inode)) {
          fs.countCachedBlocks(reply.attr, *identifier);
        }
        reply.attr_timeout = fs.timeouts().attributes;
        reply.entry_timeout = fs.timeouts().entry;
        // A request interrupted meanwhile never gave the kernel its entry.
        if (fuse_reply_entry(request, &reply) != 0) fs.forgetNode(found->inode, 1);
      },
      wait);
}

void forget(fuse_req_t request, fuse_ino_t inode, uint64_t count) {
  fileSystem(request).forgetNode(inode, count);
  fuse_reply_none(request);
}

void forgetMany(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  FuseFileSystem& fs = fileSystem(request);
  for (size_t index = 0; index < count; ++index) {
    fs.forgetNode(forgets[index].ino, forgets[index].nlookup);
  }
  fuse_reply_none(request);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  FuseFileSystem& fs = fileSystem(request);
  auto attributes = fs.state().attributes(inode);
  if (!attributes) return (void)fuse_reply_err(request, ENOENT);
  if (auto identifier = fs.state().identifierOf(inode)) {
    fs.countCachedBlocks(*attributes, *identifier);
  }
  fuse_reply_attr(request, &*attributes, fs.timeouts().attributes);
}

void opendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* lent) {
  std::uint64_t wait = interruptibleWait(request);
  fileSystem(request).loader().withListing(
      inode,
      [request, inode, info = *lent](std::shared_ptr<const Listing> listing, int error) mutable {
        if (!listing) return (void)fuse_reply_err(request, error);
        FuseFileSystem& fs = fileSystem(request);
        DirectoryCaching caching = fs.directoryCaching().opened(inode, listing);
        info.cache_readdir = caching.cacheReaddir ? 1 : 0;
        info.keep_cache = caching.keepCache ? 1 : 0;
        auto handle = std::make_unique<DirectoryHandle>(
            DirectoryHandle{listing, inode, fs.state().parentOf(inode), caching.cacheReaddir});
        info.fh = fs.directories().add(std::move(handle));
        if (fuse_reply_open(request, &info) != 0) fs.closeDirectory(info.fh);
      },
      wait);
}

void releasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  fileSystem(request).closeDirectory(info->fh);
  fuse_reply_err(request, 0);
}

// Offsets: 0 is ".", 1 is "..", 2 + N is the listing's entry N. Each entry carries the offset
// of the next one. A readdirplus entry gives the kernel the item only while the folder's current
// listing still shows it under that name; an entry of an older snapshot goes without it (node
// 0: the kernel makes no entry of it), so that it never brings back what a change replaced.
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
    std::optional<struct stat> entered;
    if (plus) entered = fs.state().enter(handle.self, *handle.listing, entry);
    if (entered) {
      attributes = *entered;
      if (entry.item) fs.countCachedBlocks(attributes, entry.item->itemIdentifier());
    } else {
      attributes.st_ino = entry.inode;
      attributes.st_mode = entry.item && !isFolder(*entry.item) ? S_IFREG : S_IFDIR;
    }
    if (!add(entry.name.c_str(), attributes, entered ? &entry : nullptr, position + 1)) {
      if (entered) fs.forgetNode(entry.inode, 1);  // it did not fit: the kernel never saw it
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

ContentCache::OpenFile& openFile(const fuse_file_info* info) {
  return OpenHandles<ContentCache::OpenFile>::at(info->fh);
}

void open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC)) {
    return (void)fuse_reply_err(request, EROFS);
  }
  FuseFileSystem& fs = fileSystem(request);
  auto identifier = fs.state().identifierOf(inode);
  auto attributes = fs.state().attributes(inode);
  if (!identifier || !attributes) return (void)fuse_reply_err(request, ENOENT);
  if (S_ISDIR(attributes->st_mode)) return (void)fuse_reply_err(request, EISDIR);
  std::unique_ptr<ContentCache::OpenFile> file;
  bool keepCache = false;
  try {
    file = fs.contents().open(*identifier, inode, attributes->st_size, keepCache);
  } catch (const std::system_error& error) {
    mountLog().error("cannot open {}: {}", identifier->rawValue(), error.what());
    return (void)fuse_reply_err(request, error.code().value() ? error.code().value() : EIO);
  }
  info->keep_cache = keepCache ? 1 : 0;
  fs.state().accessed(inode);
  info->fh = fs.files().add(std::move(file));
  if (fuse_reply_open(request, info) != 0) {
    fs.contents().release(fs.files().take(info->fh));  // the opener went away meanwhile
  }
}

void replyRead(fuse_req_t request, const ReadResult& result) {
  if (result.error) return (void)fuse_reply_err(request, result.error);
  if (result.length == 0) return (void)fuse_reply_buf(request, nullptr, 0);
  // Straight from the data file's descriptor: spliced into the kernel when it can be.
  // FUSE_BUFVEC_INIT spelled out: the macro is a C compound literal.
  fuse_bufvec data{};
  data.count = 1;
  data.buf[0].size = result.length;
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = result.data->get();
  data.buf[0].pos = result.offset;
  fuse_reply_data(request, &data, fuse_buf_copy_flags{});
}

void interrupted(fuse_req_t request, void* read) {
  fileSystem(request).contents().interrupt(reinterpret_cast<std::uintptr_t>(read));
}

void read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
  FuseFileSystem& fs = fileSystem(request);
  ContentCache& contents = fs.contents();
  // The interrupt is set up before the read starts: once it has, another thread may answer it.
  std::uint64_t id = contents.newReadId();
  fuse_req_interrupt_func(request, interrupted, reinterpret_cast<void*>(id));
  ReadsInFlight& reads = fs.readsInFlight();
  reads.begin(inode);
  // The request is gone once replied: the reads are reached without it.
  contents.read(openFile(info), id, offset, size,
                [request, inode, &reads](const ReadResult& result) {
                  replyRead(request, result);
                  reads.end(inode);
                });
}

void release(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
  FuseFileSystem& fs = fileSystem(request);
  if (auto file = fs.files().take(info->fh)) fs.contents().release(std::move(file));
  fuse_reply_err(request, 0);
}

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
  if (wanted == kIdentifierAttribute) {
    return replyAttributeValue(request, identifier->rawValue(), size);
  }
  FuseFileSystem& fs = fileSystem(request);
  if (wanted == PinAttributes::kPin && fs.pins()) {
    return replyAttributeValue(request, fs.pins()->pinValue(inode), size);
  }
  if (inode == kRootInode && wanted == kStatusAttribute && fs.hasStatus()) {
    const std::string status =
        fs.askedStatus().value(fuse_req_ctx(request)->pid, size == 0, AskedValues::Clock::now(),
                               [&fs] { return fs.status(); });
    return replyAttributeValue(request, status, size);
  }
  auto attributes = fs.state().attributes(inode);
  if (wanted == kStateAttribute && attributes && S_ISREG(attributes->st_mode)) {
    return replyAttributeValue(request, fs.contents().state(*identifier, attributes->st_size),
                               size);
  }
  fuse_reply_err(request, ENODATA);
}

void listxattr(fuse_req_t request, fuse_ino_t inode, size_t size) {
  // Every node has its identifier and pin, every file its state; the list holds each name with
  // its terminating NUL.
  std::string names(kIdentifierAttribute);
  names.push_back('\0');
  if (fileSystem(request).pins()) {
    names += PinAttributes::kPin;
    names.push_back('\0');
  }
  if (inode == kRootInode && fileSystem(request).hasStatus()) {
    names += kStatusAttribute;
    names.push_back('\0');
  }
  auto attributes = fileSystem(request).state().attributes(inode);
  if (attributes && S_ISREG(attributes->st_mode)) {
    names += kStateAttribute;
    names.push_back('\0');
  }
  replyAttributeValue(request, names, size);
}

void readOnly(fuse_req_t request) { fuse_reply_err(request, EROFS); }

void setxattr(fuse_req_t request, fuse_ino_t inode, const char* name, const char* value,
              size_t size, int flags) {
  PinAttributes* pins = fileSystem(request).pins();
  if (!pins || !PinAttributes::settable(name)) return readOnly(request);
  // They exist on every item: one that must be new cannot be made.
  if (flags & XATTR_CREATE) return (void)fuse_reply_err(request, EEXIST);
  pins->set(inode, name, std::string(value, size),
            [request](int error) { fuse_reply_err(request, error); });
}

// The mount is read-only and holds no programs; the kernel asks only for access(2) and chdir,
// having no permission checks of its own here.
void access(fuse_req_t request, fuse_ino_t inode, int mask) {
  auto attributes = fileSystem(request).state().attributes(inode);
  if (!attributes) return (void)fuse_reply_err(request, ENOENT);
  if (mask & W_OK) return readOnly(request);
  if ((mask & X_OK) && !S_ISDIR(attributes->st_mode)) return (void)fuse_reply_err(request, EACCES);
  fuse_reply_err(request, 0);
}

}  // namespace

FuseFileSystem::FuseFileSystem(MountState& state, ListingLoader& loader, ContentCache& contents,
                               CacheTimeouts timeouts, PinAttributes* pins)
    : state_(state), loader_(loader), contents_(contents), timeouts_(timeouts), pins_(pins) {}

void FuseFileSystem::forgetNode(Inode inode, std::uint64_t count) {
  if (auto identifier = state_.forget(inode, count)) contents_.forget(*identifier);
}

void FuseFileSystem::closeDirectory(std::uint64_t handle) {
  if (auto directory = directories_.take(handle)) {
    directoryCaching_.closed(directory->self, *directory->listing, directory->cacheReaddir);
  }
}

void FuseFileSystem::countCachedBlocks(struct stat& attributes,
                                       const NSFileProviderItemIdentifier& item) {
  if (!S_ISREG(attributes.st_mode)) return;
  attributes.st_blocks = (contents_.presentBytes(item) + 511) / 512;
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
    ops.setxattr = setxattr;
    ops.access = access;
    ops.removexattr = [](fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); };
    return ops;
  }();
  return table;
}

}  // namespace NorvaneFiles::mount
