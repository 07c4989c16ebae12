// What keeps the content cache within its room on the disk (cache_bound.h): told when the cache
// may have grown or an item became evictable, and asked to make room when a write met a full
// disk. Called holding none of the cache's locks.
#pragma once

#include <cstdint>

namespace NorvaneFiles::mount {

class SpaceKeeper {
 public:
  virtual ~SpaceKeeper() = default;
  // The bytes held grew, or an item stopped being used: the bound is checked soon, on the
  // keeper's own thread.
  virtual void usageChanged() = 0;
  // A write of `bytes` met a full disk: evicts what it may until they fit. True when it freed
  // anything (the write is then tried again, once).
  virtual bool makeRoom(std::int64_t bytes) = 0;
};

}  // namespace NorvaneFiles::mount
