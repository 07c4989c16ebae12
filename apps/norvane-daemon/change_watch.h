// ChangeWatch: tells the tree whether the origin may have changed since it was last scanned, so
// that a lookup does not rescan an origin that nobody touched. It watches every folder of the
// last scan with inotify; any event in one of them means "rescan". Events are queued by the
// kernel before the call that changed the folder returns, so a change made before a request is
// always seen by that request. Where inotify cannot watch (no inotify, too many folders), every
// question answers "maybe changed", and the tree rescans every time.
//
// Not thread-safe: the tree that owns it guards it.
#pragma once

#include <unordered_set>

#include "unique_fd.h"

namespace NorvaneDaemon {

class ChangeWatch {
 public:
  ChangeWatch();

  // Whether the origin may have changed since the last call; takes the pending events.
  bool takeChanges();

  // A scan is starting: each folder it opens is given to watch(), then endScan() drops the
  // watches of folders the scan no longer reached.
  void watch(int folder);
  void endScan();

 private:
  UniqueFd inotify_;
  bool reliable_ = true;
  std::unordered_set<int> watched_;  // watch descriptors of the last scan
  std::unordered_set<int> seen_;     // those of the scan under way
};

}  // namespace NorvaneDaemon
