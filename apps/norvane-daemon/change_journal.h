// ChangeJournal: the bounded record of what changed in the tree while this daemon runs. Each
// record names one item and whether it was updated (created, modified, moved, renamed) or
// deleted; each takes the next position. The journal keeps the last `capacity` records: an
// anchor is accepted when it names this instance and a position from which every later record
// is still kept, up to the current position.
//
// Not thread-safe: the tree that owns it guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchor.h"

namespace NorvaneDaemon {

enum class Change { updated, deleted };

struct ChangeRecord {
  std::string id;
  Change change;

  friend bool operator==(const ChangeRecord&, const ChangeRecord&) = default;
};

class ChangeJournal {
 public:
  // REQUIRES: capacity > 0, instance non-empty and free of ':'.
  ChangeJournal(std::string instance, std::size_t capacity);

  void record(std::string id, Change change);

  // The current position, as the anchor text that a client stores.
  std::string anchor() const;

  // Every item changed since `anchorText`, once each with its latest change, in the order of
  // those latest changes. Nothing when the anchor is malformed, from another instance, ahead of
  // the journal, or older than the oldest record kept.
  std::optional<std::vector<ChangeRecord>> since(std::string_view anchorText) const;

 private:
  std::string instance_;
  std::size_t capacity_;
  std::uint64_t next_ = 0;  // the position the next record takes
  // The records at positions next_ - records_.size() .. next_ - 1.
  std::deque<ChangeRecord> records_;
  // The lowest position from which every later record is kept.
  std::uint64_t floor_ = 0;
};

}  // namespace NorvaneDaemon
