// What a read of the content cache is answered with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

// An errno, or `length` bytes of `data` from `offset` (a length of 0: the read starts at or past
// the end).
struct ReadResult {
  int error = 0;
  std::shared_ptr<const UniqueFd> data;
  std::int64_t offset = 0;
  std::size_t length = 0;
};

// Called exactly once with a read's answer.
using ReadReply = std::function<void(ReadResult)>;

inline ReadResult failedRead(int error) { return ReadResult{error, nullptr, 0, 0}; }

}  // namespace NorvaneFiles::mount
