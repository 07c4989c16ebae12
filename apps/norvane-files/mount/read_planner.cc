#include "mount/read_planner.h"

#include <algorithm>

namespace NorvaneFiles::mount {

ByteRanges ReadPlanner::wanted(ReadStream& stream, ByteRange read, std::int64_t size) const {
  ByteRanges wanted;
  wanted.insert(read);
  // In order: the first read at the start, or one that begins within a block of where the last
  // one ended (the kernel's own read-ahead sends reads a little out of order).
  bool inOrder = stream.next < 0
                     ? read.start == 0
                     : read.start + block_ >= stream.next && read.start <= stream.next + block_;
  if (!inOrder) {
    stream = ReadStream{read.end, 0, 0};
    return wanted;
  }
  stream.next = std::max(stream.next, read.end);
  if (stream.window == 0 || read.end + stream.window / 2 >= stream.aheadEnd) {
    std::int64_t from = std::max(stream.aheadEnd, read.start);
    stream.window = stream.window == 0 ? block_ : std::min(stream.window * 4, maxWindow_);
    stream.aheadEnd = from + stream.window;
    wanted.insert({from, std::min(stream.aheadEnd, size)});
  }
  return wanted;
}

std::vector<ByteRange> ReadPlanner::plan(ReadStream* stream, ByteRange read, std::int64_t size,
                                         const ByteRanges& present,
                                         const ByteRanges& underWay) const {
  ByteRanges needed;
  ByteRanges asked;
  if (stream) {
    asked = wanted(*stream, read, size);
  } else {
    asked.insert(read);
  }
  for (const ByteRange& range : asked.ranges()) {
    for (const ByteRange& gap : present.missing(range)) {
      std::int64_t start = gap.start / block_ * block_;
      std::int64_t end = std::min(size, (gap.end + block_ - 1) / block_ * block_);
      needed.insert({start, end});
    }
  }
  std::vector<ByteRange> fetches;
  for (const ByteRange& range : needed.ranges()) {
    for (const ByteRange& piece : underWay.missing(range)) {
      // Only present bytes between the two: one fetch copies less than two would.
      if (!fetches.empty() && present.covers({fetches.back().end, piece.start})) {
        fetches.back().end = piece.end;
      } else {
        fetches.push_back(piece);
      }
    }
  }
  return fetches;
}

}  // namespace NorvaneFiles::mount
