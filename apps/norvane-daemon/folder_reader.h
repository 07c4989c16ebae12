// FolderReader: reads every folder below the origin's root side by side, on a few threads, since
// reading the status of every entry is most of what a scan costs and the disk and the processors
// answer several of those at once. Each folder is read once, through its parent's descriptor
// (never by path), whatever names lead to it, and its entries are made there and then, on the
// thread that read it, ready to be moved into the scan's snapshot without a copy.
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
#include <utility>
#include <vector>

#include "snapshot.h"

namespace NorvaneDaemon {

// What one folder held when it was read.
struct FolderContents {
  // Its entries by id, each inode once, at its first name in name order (the root's inode
  // never: a bind mount of the root in itself is not served).
  std::unordered_map<std::string, Entry> entries;
  std::vector<std::string> children;  // their ids, in name order
  // The same entries, in the same order: they stay where they are when `entries` gives them up.
  std::vector<const Entry*> walk;
  // The inodes and ids of those that are folders, in name order.
  std::vector<std::pair<std::uint64_t, std::string>> folders;
  // The folder could not be read for a passing reason (no descriptor or no memory to be had):
  // what it holds is not known, and the rest is empty.
  bool unread = false;
};

struct FolderReader {
  // Called with each folder's descriptor before its entries are read, one call at a time.
  std::function<void(int folder)> folderOpened;
  // Called with a folder's inode and a name in it that is not UTF-8, from any of the threads.
  std::function<void(std::uint64_t folder, std::string_view name)> unusableName;
  // The origin's file system: folders of others (mount points) are left out.
  dev_t device = 0;
  unsigned threads = 1;

  // Reads the folder `root` (the origin's own, of inode `rootInode`, whose entries' parent is
  // "root") and every folder below it. A folder that vanishes or is replaced between being
  // listed and being opened holds nothing; one whose inode was met before is not read again.
  // One that cannot be read for want of descriptors or memory is marked unread. Gives what each
  // folder held, by its inode.
  std::unordered_map<std::uint64_t, FolderContents> read(int root, std::uint64_t rootInode) const;
};

}  // namespace NorvaneDaemon
