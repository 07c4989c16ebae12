// Where the program's stores put bytes on the disk: every fdatasync and fsync of the content
// cache goes through this seam, so that a test can stall a sync at a chosen moment or see which
// writes were made durable. system() does the real calls.
#pragma once

namespace NorvaneFiles {

class FileSync {
 public:
  virtual ~FileSync() = default;
  // fdatasync: 0, or -1 with errno set.
  virtual int syncData(int descriptor);
  // fsync (of a file or a folder): 0, or -1 with errno set.
  virtual int syncAll(int descriptor);

  static FileSync& system();
};

}  // namespace NorvaneFiles
