/*
 * Records a file's present bytes as a map from each range's start to its end and answers queries
 * on it. Lookups find the first range starting after a position, then step back one, as only that
 * neighbour can hold the position. This relies on insert merging ranges that touch, which also
 * lets covers test a single range.
 */
#include "mount/byte_ranges.h"

#include <algorithm>

namespace NorvaneFiles::mount {

void ByteRanges::insert(ByteRange range) {
  if (range.empty()) return;
  // The first range that ends at or after the new start may touch it; so may every later one
  // that starts at or before the new end.
  auto first = ranges_.upper_bound(range.start);
  // With [0, 10) and [20, 30) held, inserting [10, 20) steps back to the first range, absorbs both
  // and leaves [0, 30).
  if (first != ranges_.begin() && std::prev(first)->second >= range.start) --first;
  auto last = first;
  while (last != ranges_.end() && last->first <= range.end) {
    range.start = std::min(range.start, last->first);
    range.end = std::max(range.end, last->second);
    ++last;
  }
  ranges_.erase(first, last);
  ranges_.emplace(range.start, range.end);
}

bool ByteRanges::covers(ByteRange range) const {
  if (range.empty()) return true;
  auto holder = ranges_.upper_bound(range.start);
  if (holder == ranges_.begin()) return false;
  --holder;
  return holder->first <= range.start && holder->second >= range.end;
}

std::vector<ByteRange> ByteRanges::missing(ByteRange range) const {
  std::vector<ByteRange> gaps;
  if (range.empty()) return gaps;
  std::int64_t at = range.start;
  auto next = ranges_.upper_bound(range.start);
  // With the same two ranges, asking for [5, 25) begins at 10, reports [10, 20), then jumps to 30
  // and ends.
  if (next != ranges_.begin() && std::prev(next)->second > at) at = std::prev(next)->second;
  for (; at < range.end; ++next) {
    if (next == ranges_.end() || next->first >= range.end) {
      gaps.push_back({at, range.end});
      break;
    }
    if (next->first > at) gaps.push_back({at, next->first});
    at = std::max(at, next->second);
  }
  return gaps;
}

std::int64_t ByteRanges::total() const {
  std::int64_t sum = 0;
  for (const auto& [start, end] : ranges_) sum += end - start;
  return sum;
}

std::vector<ByteRange> ByteRanges::ranges() const {
  std::vector<ByteRange> all;
  all.reserve(ranges_.size());
  for (const auto& [start, end] : ranges_) all.push_back({start, end});
  return all;
}

}  // namespace NorvaneFiles::mount
