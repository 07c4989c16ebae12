// ChangeWatch: tells the tree whether the origin may have changed since it was last scanned, so
// that a lookup does not rescan an origin that nobody touched. It watches every folder of the
// last scan with inotify; any event in one of them means "rescan". Events are queued by the
// kernel before the call that changed the folder returns, so a change made before a request is
// always seen by that request. Where inotify cannot watch (no inotify, too many folders), every
// question answers "maybe changed", and the tree rescans every time.
//
// A scan is not atomic: a folder moved from one not yet read to one already read while it runs is
// missed, and so is what it holds. Every folder the scan opened is watched from before its
// entries are read, so such a move always queues an event in a watched folder before the scan
// ends. An event that adds, removes or moves a name (or lost events) while a scan ran therefore
// tells that the scan may lack items that are there; without one, every folder the scan read
// still held, when it ended, what the scan saw in it.
//
// A file written in place can keep its size and get its old modification time back (tools that
// preserve times do so), so a rescan alone would not tell it changed. The watch therefore also
// gives the name of every file that inotify reported written to, with the folder holding it.
//
// Not thread-safe: the tree that owns it guards it.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

class ChangeWatch {
 public:
  ChangeWatch();

  // A file written to (IN_MODIFY or IN_CLOSE_WRITE): the inode of its folder and its name there.
  struct Written {
    std::uint64_t folder = 0;
    std::string name;
    friend bool operator==(const Written&, const Written&) = default;
  };
  struct Changes {
    bool any = false;  // the origin may have changed
    // A name was added, removed or moved in a watched folder, or events were lost. False where
    // inotify cannot watch: nothing is known then.
    bool reshaped = false;
    std::vector<Written> written;

    // Adds what `more` tells.
    void add(Changes more);
  };
  // What happened since the last call; takes the pending events.
  Changes takeChanges();

  // A scan is starting: each folder it opens is given to watch(), then endScan() drops the
  // watches of folders the scan no longer reached.
  void watch(int folder);
  void endScan();

 private:
  UniqueFd inotify_;
  bool reliable_ = true;
  std::unordered_set<int> watched_;                 // watch descriptors of the last scan
  std::unordered_set<int> seen_;                    // those of the scan under way
  std::unordered_map<int, std::uint64_t> folders_;  // watch descriptor -> the folder's inode
};

}  // namespace NorvaneDaemon
