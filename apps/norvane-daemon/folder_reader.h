// FolderReader: reads every folder below the origin's root side by side, on a few threads, since
// reading the status of every entry is most of what a scan costs and the disk and the processors
// answer several of those at once. Each folder is read once, through its parent's descriptor
// (never by path), whatever names lead to it; what it held is kept compactly, by the folder's
// inode, for the scan to build its snapshot from in one pass.
//
// What is kept of a folder is what the origin serves: regular files, and folders on the
// origin's file system; links, special files and names that are not UTF-8 are left out.
//
// read() may be called from any thread; it runs its own threads and returns once they are done.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace NorvaneDaemon {

// What one folder held when it was read.
struct FolderContents {
  struct Item {
    std::uint64_t inode = 0;
    std::int64_t size = 0;  // files only
    std::int64_t modifiedNanos = 0;
    std::int64_t changedNanos = 0;
    double created = 0;  // seconds: birth time, else modification time
    std::uint32_t nameAt = 0;
    std::uint32_t nameSize = 0;
    bool isFile = false;  // else a folder
  };
  std::string names;        // every item's name, back to back
  std::vector<Item> items;  // in name order (bytes)

  std::string_view name(const Item& item) const {
    return std::string_view(names).substr(item.nameAt, item.nameSize);
  }
};

struct FolderReader {
  // Called with each folder's descriptor before its entries are read, one call at a time.
  std::function<void(int folder)> folderOpened;
  // Called with a folder's inode and a name in it that is not UTF-8, from any of the threads.
  std::function<void(std::uint64_t folder, std::string_view name)> unusableName;
  // The origin's file system: folders of others (mount points) are left out.
  dev_t device = 0;
  unsigned threads = 1;

  // Reads the folder `root` (the origin's own, of inode `rootInode`) and every folder below it.
  // A folder that vanishes or is replaced between being listed and being opened holds nothing;
  // one whose inode was met before is not read again. Gives what each folder held, by its
  // inode.
  std::unordered_map<std::uint64_t, FolderContents> read(int root, std::uint64_t rootInode) const;
};

}  // namespace NorvaneDaemon
