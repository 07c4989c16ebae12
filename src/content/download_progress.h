// The progress object of one download and how the daemon's progress answers move it.
// Both functions touch only the progress object, which synchronises itself: they may run on
// any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/file_provider_item.h"
#include "platform/progress.h"

namespace NorvaneFiles {

// A file download of `total` bytes: that total (1 when `total` is below 2), kind file,
// operation downloading, one file of which none completed.
std::shared_ptr<NSProgress> downloadProgress(std::int64_t total);

// Applies a progress answer: `arrived` bytes of the item (counted from its first byte) have
// arrived, the caller wants the bytes from `from` on, the download began at `start` and it is
// now `now`. The completed count becomes arrived - from, kept within 0 and the total (a
// difference past the 64-bit range counts as the nearer limit). Once more than half a second
// has passed and at least one byte completed, throughput (whole bytes per second, at most the
// largest 64-bit value) and time remaining follow the average rate since `start`; until then
// they keep their last values.
void updateProgress(NSProgress& progress, std::int64_t arrived, std::int64_t from, Date start,
                    Date now);

}  // namespace NorvaneFiles
