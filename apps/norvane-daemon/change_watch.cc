#include "change_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <string>

namespace NorvaneDaemon {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;

// Events that add, remove or move a name, or tell that events were lost.
constexpr std::uint32_t kReshaping = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW;

}  // namespace

void ChangeWatch::Changes::add(Changes more) {
  any = any || more.any;
  reshaped = reshaped || more.reshaped;
  for (Written& written : more.written) {
    if (std::find(this->written.begin(), this->written.end(), written) == this->written.end()) {
      this->written.push_back(std::move(written));
    }
  }
}

ChangeWatch::ChangeWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  reliable_ = static_cast<bool>(inotify_);
}

ChangeWatch::Changes ChangeWatch::takeChanges() {
  Changes changes;
  changes.any = !reliable_;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // A watch dropped by endScan() reports IN_IGNORED: that is not a change.
      if (!(event.mask & IN_IGNORED)) changes.any = true;
      if (event.mask & kReshaping) changes.reshaped = true;
      auto folder = folders_.find(event.wd);
      if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) && !(event.mask & IN_ISDIR) &&
          event.len > 0 && folder != folders_.end()) {
        // The name is padded with NULs up to event.len.
        const char* name = buffer + at + sizeof(inotify_event);
        Written written{folder->second, std::string(name, ::strnlen(name, event.len))};
        if (std::find(changes.written.begin(), changes.written.end(), written) ==
            changes.written.end()) {
          changes.written.push_back(std::move(written));
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  return changes;
}

void ChangeWatch::watch(int folder) {
  if (!reliable_) return;
  // The descriptor's name in /proc is the folder that was opened, whatever happened to its path
  // since.
  std::string path = "/proc/self/fd/" + std::to_string(folder);
  int descriptor = ::inotify_add_watch(inotify_.get(), path.c_str(), kEvents);
  if (descriptor < 0) {
    reliable_ = false;
    return;
  }
  seen_.insert(descriptor);
  struct stat status {};
  if (::fstat(folder, &status) == 0) folders_[descriptor] = status.st_ino;
}

void ChangeWatch::endScan() {
  for (int descriptor : watched_) {
    if (!seen_.contains(descriptor)) {
      ::inotify_rm_watch(inotify_.get(), descriptor);
      folders_.erase(descriptor);
    }
  }
  watched_.swap(seen_);
  seen_.clear();
}

}  // namespace NorvaneDaemon
