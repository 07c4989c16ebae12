#include "mount/fuse_notification_sink.h"

#include <cerrno>
#include <cstring>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {

void FuseNotificationSink::send(const KernelNotification& notification) {
  using Kind = KernelNotification::Kind;
  int result = 0;
  switch (notification.kind) {
    case Kind::contents:
      result = fuse_lowlevel_notify_inval_inode(session_, notification.inode, 0, 0);
      break;
    case Kind::attributes:
      result = fuse_lowlevel_notify_inval_inode(session_, notification.inode, -1, 0);
      break;
    case Kind::entry:
      result = fuse_lowlevel_notify_inval_entry(
          session_, notification.parent, notification.name.c_str(), notification.name.size());
      break;
    case Kind::deletion:
      result = fuse_lowlevel_notify_delete(session_, notification.parent, notification.inode,
                                           notification.name.c_str(), notification.name.size());
      break;
  }
  // ENOENT: the kernel no longer holds that node or name, so there is nothing to drop. A mount
  // on its way down refuses everything. Before the kernel's first request (INIT) libfuse refuses
  // every notification (ENOSYS); the kernel holds nothing yet.
  if (result != 0 && result != -ENOENT && result != -ENOTCONN && result != -EBADF &&
      result != -ENODEV && result != -ENOSYS) {
    mountLog().error("the kernel refused a notification for inode {}: {}",
                     notification.inode ? notification.inode : notification.parent,
                     std::strerror(-result));
  }
}

}  // namespace NorvaneFiles::mount
