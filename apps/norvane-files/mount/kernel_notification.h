// What the kernel must be told after a remote change, so that nothing it caches outlives the
// change. Made under the mount state's lock, sent later by the notifier, which holds none.
#pragma once

#include <string>

#include "mount/inode.h"

namespace NorvaneFiles::mount {

struct KernelNotification {
  enum class Kind {
    contents,    // the node's data and attributes: inval_inode(inode, 0, 0)
    attributes,  // the node's attributes only: inval_inode(inode, -1, 0)
    entry,       // the name in the folder: inval_entry(parent, name)
    deletion,    // the name in the folder no longer leads to inode: notify_delete
  };
  Kind kind;
  Inode inode = 0;
  Inode parent = 0;
  std::string name;

  friend bool operator==(const KernelNotification&, const KernelNotification&) = default;
};

}  // namespace NorvaneFiles::mount
