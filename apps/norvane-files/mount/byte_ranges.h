// The byte ranges of one file that are present: half-open [start, end) ranges, kept sorted,
// disjoint and with touching ranges merged. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace NorvaneFiles::mount {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive

  std::int64_t length() const { return end - start; }
  bool empty() const { return end <= start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class ByteRanges {
 public:
  // Adds [start, end); an empty range adds nothing.
  void insert(ByteRange range);
  // Whether every byte of `range` is present (an empty range always is).
  bool covers(ByteRange range) const;
  // The parts of `range` that are not present, in order.
  std::vector<ByteRange> missing(ByteRange range) const;
  // The number of bytes present.
  std::int64_t total() const;
  std::vector<ByteRange> ranges() const;
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }

  friend bool operator==(const ByteRanges&, const ByteRanges&) = default;

 private:
  std::map<std::int64_t, std::int64_t> ranges_;  // start → end
};

}  // namespace NorvaneFiles::mount
