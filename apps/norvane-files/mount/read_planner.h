// Which bytes a read of a file should fetch. Every fetch costs the daemon a copy of the item
// from its first byte up to the fetch's end, so fetches are few and large: the missing bytes
// are widened to whole blocks, pieces of one read that only present bytes separate become one
// fetch, and a reader that goes through the file in order is given read-ahead windows that
// grow fourfold, from one block up to a bound, each asked for when the reader is half-way
// through the one before. Reading a file from start to end thus takes about log4(size / block)
// fetches, and the copies they cost add up to less than twice the file's size. A reader that jumps
// about gets the blocks it reads and nothing more. Pure arithmetic: not thread-safe, no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "mount/byte_ranges.h"

namespace NorvaneFiles::mount {

// What the planner knows of one reader (one open file handle).
struct ReadStream {
  std::int64_t next = -1;     // where a reader going in order reads next; -1 before any read
  std::int64_t window = 0;    // the last read-ahead window asked for; 0 when not reading in order
  std::int64_t aheadEnd = 0;  // the end of the last window asked for
};

class ReadPlanner {
 public:
  // `block` and `maxWindow` are powers of two, maxWindow >= block.
  ReadPlanner(std::int64_t block, std::int64_t maxWindow) : block_(block), maxWindow_(maxWindow) {}

  std::int64_t block() const { return block_; }

  // The fetches to start for a read of `read` (within [0, size)) of a file of `size` bytes, given
  // the bytes present and those that fetches under way will bring: block-aligned ranges (the
  // last one may end at the size), none of them overlapping what is under way. Records the read
  // in `stream`; without a stream there is no read-ahead.
  std::vector<ByteRange> plan(ReadStream* stream, ByteRange read, std::int64_t size,
                              const ByteRanges& present, const ByteRanges& underWay) const;

 private:
  // The range that the read and its read-ahead want.
  ByteRanges wanted(ReadStream& stream, ByteRange read, std::int64_t size) const;

  std::int64_t block_;
  std::int64_t maxWindow_;
};

}  // namespace NorvaneFiles::mount
