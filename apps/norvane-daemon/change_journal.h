// ChangeJournal: the bounded record of what changed in the tree, kept in memory (a StateStore
// keeps it across restarts). Each record names one item and whether it was updated (created,
// modified, moved, renamed) or deleted; each takes the next position. The journal keeps the last
// `capacity` records: an anchor is accepted when it names this instance and a position from which
// every later record is still kept, up to the current position.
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
  // An empty journal at position 0.
  // REQUIRES: capacity > 0, instance non-empty and free of ':'.
  ChangeJournal(std::string instance, std::size_t capacity);
  // A journal that goes on from stored records: `records` held the positions
  // next - records.size() .. next - 1, and every later record is kept from there on (the
  // oldest go first when they are more than `capacity`).
  // REQUIRES: as above, and records.size() <= next.
  ChangeJournal(std::string instance, std::size_t capacity, std::uint64_t next,
                std::vector<ChangeRecord> records);

  void record(std::string id, Change change);

  const std::string& instance() const { return instance_; }
  // The position the next record takes.
  std::uint64_t next() const { return next_; }
  // The lowest position from which every later record is kept.
  std::uint64_t floor() const { return floor_; }
  // The records kept at positions `from` and later (from the floor when `from` is below it).
  std::vector<ChangeRecord> recordsFrom(std::uint64_t from) const;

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
