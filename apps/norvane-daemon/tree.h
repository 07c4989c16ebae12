// Tree: the origin as the protocol sees it. It keeps the snapshot of the last scan and the
// change journal, and rescans the origin when a request needs the current state and the origin
// may have changed; each rescan records what changed in the journal.
//
// Thread-safe: a mutex guards the snapshot, the journal and the watch, so concurrent requests
// see one consistent state, and at most one scan runs at a time. Snapshots handed out stay
// valid while their holder keeps them.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "change_journal.h"
#include "change_watch.h"
#include "origin.h"
#include "snapshot.h"

namespace NorvaneDaemon {

class Tree {
 public:
  // Scans the origin once: the journal starts empty at that state.
  Tree(Origin origin, std::string instance, std::size_t journalCapacity);

  // The origin's current state.
  SnapshotPointer current();

  struct Changes {
    std::vector<Entry> updated;  // as they are now
    std::vector<std::string> deleted;
    std::string anchor;  // the position after these changes
  };
  // The changes since an anchor, from the current state; nothing when the journal does not
  // accept the anchor.
  std::optional<Changes> changesSince(std::string_view anchor);

  // The current anchor.
  std::string anchor();

  // Opens the file of `entry` for reading, walking `snapshot`'s names from the origin. Gives an
  // empty descriptor when that name no longer holds the same regular file.
  UniqueFd openFile(const Snapshot& snapshot, const Entry& entry) const;

 private:
  void refreshLocked();

  const Origin origin_;
  std::mutex mutex_;
  ChangeWatch watch_;        // guarded by mutex_
  SnapshotPointer current_;  // guarded by mutex_
  ChangeJournal journal_;    // guarded by mutex_
};

}  // namespace NorvaneDaemon
