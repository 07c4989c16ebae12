/*
 * Passes each sync straight to the kernel, so callers must handle -1 and errno, EINTR included.
 */
#include "platform/file_sync.h"

#include <unistd.h>

namespace NorvaneFiles {

int FileSync::syncData(int descriptor) { return ::fdatasync(descriptor); }

int FileSync::syncAll(int descriptor) { return ::fsync(descriptor); }

FileSync& FileSync::system() {
  static FileSync sync;
  return sync;
}

}  // namespace NorvaneFiles
