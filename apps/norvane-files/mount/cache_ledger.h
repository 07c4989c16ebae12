// What the content cache holds on the disk, item by item: the blocks its data file takes, the
// item's size and how many of its bytes are present, and when it was last opened. The bound on
// the cache evicts from it, the oldest opened first; the mount's status counts from it.
//
// Entries are keyed by the stem of the item's files (cacheFileName). The store adds and removes
// them as it makes and drops files; the content cache updates them as bytes are taken in, under
// its own locks, so that an entry never outlives the files it describes. At start the entries
// are filled in from the files themselves (record and data file), so that what a killed run
// left is counted whatever the tree store says.
//
// Thread-safe; its mutex is taken last, and nothing is called out while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace NorvaneFiles::mount {

class CacheLedger {
 public:
  struct Entry {
    std::string identifier;      // empty until known
    std::int64_t allocated = 0;  // bytes of disk its data file takes
    std::int64_t size = 0;
    std::int64_t present = 0;
    double lastOpened = 0;  // seconds since 1970; 0 when never known
  };
  struct Totals {
    std::int64_t allocated = 0;
    std::int64_t materialized = 0;  // items with every byte present
    std::int64_t partial = 0;       // items with some bytes present, not all
  };
  struct Candidate {
    std::string stem;
    std::string identifier;
    std::int64_t allocated;
  };

  // The item's files exist now (maybe still empty).
  void made(const std::string& stem, const std::string& identifier);
  // The item's bytes as they are now.
  void update(const std::string& stem, const std::string& identifier, std::int64_t allocated,
              std::int64_t size, std::int64_t present);
  // What the files kept from an earlier run hold: taken unless the entry was filled in since the
  // start, so that a newer update is never replaced by the older record. The caller knows the
  // files are there (no drop can come between their reading and this).
  void found(const std::string& stem, const Entry& entry);
  // The item was opened at `at`.
  void opened(const std::string& stem, double at);
  // When items were last opened, as the tree store remembers it, by identifier: taken where it
  // is later than what the entry knows.
  void openedBefore(const std::unordered_map<std::string, double>& byIdentifier);
  void dropped(const std::string& stem);
  void clear();

  Totals totals() const;
  // totals().allocated, kept as entries change.
  std::int64_t allocated() const;
  std::optional<Entry> entry(const std::string& stem) const;
  // The items with bytes on the disk, the least recently opened first.
  std::vector<Candidate> oldestFirst() const;

 private:
  struct Kept {
    Entry entry;
    bool filled = false;  // updated or found since the start
  };
  mutable std::mutex mutex_;
  // Changes `kept`, keeping the total allocated. REQUIRES: mutex_.
  void replace(Kept& kept, const Entry& entry);
  std::unordered_map<std::string, Kept> entries_;
  std::int64_t allocated_ = 0;
  std::unordered_map<std::string, double> openedBefore_;  // by identifier, until matched
};

}  // namespace NorvaneFiles::mount
