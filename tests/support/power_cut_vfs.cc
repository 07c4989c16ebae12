/*
 * Wraps the system's SQLite VFS so that unsynced changes can be undone later. Each opened file
 * pairs a small header with the system's own file object; reads, locks and queries pass straight
 * through, while writes, truncations and syncs first ask the owner whether it is cut. Before a
 * change, beforeChange() saves the bytes about to be lost in a log kept by path, and a successful
 * sync drops that log. cut() replays the logs backwards onto the files.
 */
#include "support/power_cut_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace NorvaneFiles::testing {
namespace {

// A file of the VFS: the system's file object lives right after it.
struct File {
  // SQLite treats its sqlite3_file pointer as the start of this struct, so base has to stay the
  // first member.
  sqlite3_file base;
  PowerCutVfs* owner;
  // A raw pointer because SQLite hands over plain memory and runs no constructors: vfsOpen
  // allocates it and fileClose deletes it.
  std::string* path;
  // The system's object starts at the first byte after File, in the extra room that szOsFile asks
  // for.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* fileOf(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
PowerCutVfs* ownerOf(sqlite3_vfs* vfs) { return static_cast<PowerCutVfs*>(vfs->pAppData); }

int fileClose(sqlite3_file* f) {
  File* file = fileOf(f);
  int code = file->real()->pMethods ? file->real()->pMethods->xClose(file->real()) : SQLITE_OK;
  delete file->path;
  return code;
}
// Reads go on working after a cut, and show the restored contents.
int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return fileOf(f)->real()->pMethods->xRead(fileOf(f)->real(), buffer, amount, offset);
}
int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  File* file = fileOf(f);
  if (file->owner->isCut()) return SQLITE_IOERR_WRITE;
  // The old bytes must be saved before xWrite replaces them.
  file->owner->beforeChange(*file->path, file->real(), offset, amount);
  return file->real()->pMethods->xWrite(file->real(), buffer, amount, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  File* file = fileOf(f);
  if (file->owner->isCut()) return SQLITE_IOERR_TRUNCATE;
  // What lies past the new end is lost only if that is synced.
  sqlite3_int64 now = 0;
  file->real()->pMethods->xFileSize(file->real(), &now);
  // Shrinking from 300 bytes to 100 saves the 200 bytes from offset 100. Growing a file records
  // nothing.
  if (now > size) file->owner->beforeChange(*file->path, file->real(), size, int(now - size));
  return file->real()->pMethods->xTruncate(file->real(), size);
}
int fileSync(sqlite3_file* f, int flags) {
  File* file = fileOf(f);
  if (file->owner->isCut()) return SQLITE_IOERR_FSYNC;
  int code = file->real()->pMethods->xSync(file->real(), flags);
  // Only a sync that succeeded makes the changes durable; after a failed one the log stays, and a
  // cut still undoes them.
  if (code == SQLITE_OK) file->owner->synced(*file->path);
  return code;
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return fileOf(f)->real()->pMethods->xFileSize(fileOf(f)->real(), size);
}
int fileLock(sqlite3_file* f, int lock) {
  return fileOf(f)->real()->pMethods->xLock(fileOf(f)->real(), lock);
}
int fileUnlock(sqlite3_file* f, int lock) {
  return fileOf(f)->real()->pMethods->xUnlock(fileOf(f)->real(), lock);
}
int fileCheckLock(sqlite3_file* f, int* out) {
  return fileOf(f)->real()->pMethods->xCheckReservedLock(fileOf(f)->real(), out);
}
int fileControl(sqlite3_file* f, int op, void* argument) {
  return fileOf(f)->real()->pMethods->xFileControl(fileOf(f)->real(), op, argument);
}
int fileSectorSize(sqlite3_file* f) {
  return fileOf(f)->real()->pMethods->xSectorSize(fileOf(f)->real());
}
int fileCharacteristics(sqlite3_file* f) {
  return fileOf(f)->real()->pMethods->xDeviceCharacteristics(fileOf(f)->real());
}
// The shared-memory calls are neither logged nor refused, so a cut does not touch that memory.
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return fileOf(f)->real()->pMethods->xShmMap(fileOf(f)->real(), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return fileOf(f)->real()->pMethods->xShmLock(fileOf(f)->real(), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) {
  fileOf(f)->real()->pMethods->xShmBarrier(fileOf(f)->real());
}
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  return fileOf(f)->real()->pMethods->xShmUnmap(fileOf(f)->real(), deleteFlag);
}

// Version 2: shared memory for the write-ahead log, no memory-mapped reads.
const sqlite3_io_methods kMethods = {2,
                                     fileClose,
                                     fileRead,
                                     fileWrite,
                                     fileTruncate,
                                     fileSync,
                                     fileSize,
                                     fileLock,
                                     fileUnlock,
                                     fileCheckLock,
                                     fileControl,
                                     fileSectorSize,
                                     fileCharacteristics,
                                     fileShmMap,
                                     fileShmLock,
                                     fileShmBarrier,
                                     fileShmUnmap,
                                     nullptr,
                                     nullptr};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  PowerCutVfs* owner = ownerOf(vfs);
  File* file = fileOf(f);
  // SQLite calls xClose only when pMethods is set, so a failed open must leave it null: owner and
  // path are not filled in then.
  file->base.pMethods = nullptr;
  int code = owner->system()->xOpen(owner->system(), name, file->real(), flags, outFlags);
  if (code != SQLITE_OK) return code;
  file->owner = owner;
  // SQLite passes a null name for a temporary file, which is logged under the empty path.
  file->path = new std::string(name ? name : "");
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}
int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return ownerOf(vfs)->system()->xDelete(ownerOf(vfs)->system(), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return ownerOf(vfs)->system()->xAccess(ownerOf(vfs)->system(), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return ownerOf(vfs)->system()->xFullPathname(ownerOf(vfs)->system(), name, size, out);
}
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return ownerOf(vfs)->system()->xRandomness(ownerOf(vfs)->system(), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int microseconds) {
  return ownerOf(vfs)->system()->xSleep(ownerOf(vfs)->system(), microseconds);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return ownerOf(vfs)->system()->xCurrentTime(ownerOf(vfs)->system(), out);
}
int vfsLastError(sqlite3_vfs* vfs, int size, char* out) {
  return ownerOf(vfs)->system()->xGetLastError(ownerOf(vfs)->system(), size, out);
}
int vfsCurrentTime64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return ownerOf(vfs)->system()->xCurrentTimeInt64(ownerOf(vfs)->system(), out);
}

}  // namespace

// Fills in a VFS whose functions find their way back here through pAppData. The object must
// outlive every connection opened through it, since SQLite and the open files hold pointers into
// it.
PowerCutVfs::PowerCutVfs() : system_(sqlite3_vfs_find(nullptr)) {
  static std::atomic<int> count{0};
  // The counter gives each instance its own name, because SQLite looks a VFS up by name.
  name_ = "power-cut-" + std::to_string(count++);
  vfs_.iVersion = 2;
  // SQLite allocates this many bytes for each file: the header plus whatever the system's file
  // object needs.
  vfs_.szOsFile = static_cast<int>(sizeof(File)) + system_->szOsFile;
  vfs_.mxPathname = system_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = vfsOpen;
  vfs_.xDelete = vfsDelete;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = vfsFullPathname;
  vfs_.xRandomness = vfsRandomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = vfsCurrentTime;
  vfs_.xGetLastError = vfsLastError;
  vfs_.xCurrentTimeInt64 = vfsCurrentTime64;
  sqlite3_vfs_register(&vfs_, 0);
}

PowerCutVfs::~PowerCutVfs() { sqlite3_vfs_unregister(&vfs_); }

bool PowerCutVfs::isCut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

// Size and old bytes come from the system's file, before mutex_ is taken. Only the part inside the
// file is saved: for 50 bytes written at offset 80 of a 100-byte file, min(50, 20) gives 20 bytes.
// A write starting at or past the end saves an empty entry, as restoring the size is enough to
// remove it.
void PowerCutVfs::beforeChange(const std::string& path, sqlite3_file* file, sqlite3_int64 offset,
                               int length) {
  sqlite3_int64 size = 0;
  file->pMethods->xFileSize(file, &size);
  Undo undo{offset, std::string()};
  if (offset < size) {
    undo.bytes.resize(static_cast<std::size_t>(std::min<sqlite3_int64>(length, size - offset)));
    file->pMethods->xRead(file, undo.bytes.data(), static_cast<int>(undo.bytes.size()), offset);
  }
  std::lock_guard lock(mutex_);
  FileLog& log = logs_[path];
  // Only the first change after a sync sets the size; later ones would see a file already changed.
  if (!log.sizeAtSync) log.sizeAtSync = size;
  log.undo.push_back(std::move(undo));
}

void PowerCutVfs::synced(const std::string& path) {
  std::lock_guard lock(mutex_);
  logs_.erase(path);
}

void PowerCutVfs::refuseWrites() {
  std::lock_guard lock(mutex_);
  cut_ = true;
}

void PowerCutVfs::acceptWrites() {
  std::lock_guard lock(mutex_);
  cut_ = false;
}

// Runs under mutex_ throughout, and works on its own descriptors instead of the VFS functions,
// which would ask isCut() and wait for the same mutex.
void PowerCutVfs::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  for (auto& [path, log] : logs_) {
    // Without O_CREAT, a file that no longer exists is skipped and not made anew.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Newest first, because later entries hold bytes from earlier writes: if A became B and then C
    // at one offset, undoing puts back B, then A.
    for (auto undo = log.undo.rbegin(); undo != log.undo.rend(); ++undo) {
      if (!undo->bytes.empty()) {
        (void)!::pwrite(fd, undo->bytes.data(), undo->bytes.size(), undo->offset);
      }
    }
    // The size comes last, since a restored chunk may lie beyond it. With 100 bytes at the sync
    // and 130 now, the 30 added bytes go.
    if (log.sizeAtSync) (void)!::ftruncate(fd, *log.sizeAtSync);
    ::close(fd);
  }
  logs_.clear();
}

}  // namespace NorvaneFiles::testing
