// Sends the mount's notifications to the kernel through the FUSE session.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "mount/notifier.h"

namespace NorvaneFiles::mount {

class FuseNotificationSink final : public NotificationSink {
 public:
  // `session` must outlive the sink's use.
  explicit FuseNotificationSink(fuse_session* session) : session_(session) {}
  void send(const KernelNotification& notification) override;

 private:
  fuse_session* session_;
};

}  // namespace NorvaneFiles::mount
