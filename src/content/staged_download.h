// The staged download: one "fetch" request {"op": "fetch", "id": DAEMON ID, "end": END} whose
// answers report how many of the item's bytes have arrived, counted from its first byte, and
// end with a final answer naming the daemon's file that holds them ("path", optional "arrived"
// and "item"). The daemon's file is copied, never moved or changed, to a staging file under a
// new UUID name in the file manager's temporary directory; the extension never deletes staging
// files, they belong to whoever takes them. A download for a range copies only the bytes it
// delivers, at their own offsets (a clone of the whole file where the file system can clone):
// the daemon's file may hold far more of the item than the range, and copying all of it for
// every range read would cost the whole file each time.
//
// fetchStaged blocks its thread in the daemon's reads. The only other thread that reaches it is
// one that cancels the progress object: the cancellation handler shuts the connection down,
// which ends the blocked read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "items/item.h"
#include "platform/file_provider_extension.h"
#include "platform/item_identifier.h"
#include "platform/ns_range.h"
#include "platform/progress.h"

namespace NorvaneFiles {

// The result of one staged download.
struct Staged {
  NSURL copy;                        // the staging file
  std::int64_t arrived = 0;          // the final answer's "arrived"; 0 when it has none
  std::shared_ptr<const Item> item;  // from the final answer's "item"; null when it makes none
};

inline constexpr const char* kNoPathForFile = "no path for the file";
inline constexpr const char* kShorterThanPromised = "the daemon's file is shorter than it said";

// The bytes of the daemon's file that a download for a range stages, given the final answer's
// "arrived" (0 when it has none).
using StagedRange = std::function<NSRange(std::int64_t arrived)>;

// Runs a "fetch" request for the item up to `end` (exclusive; 0: the whole item) and stages the
// daemon's file: all of it, or with `range`, the bytes that it names. `from` is the first byte the
// caller wants: the completed count of `progress` is the bytes arrived past it. Installs on
// `progress` a cancellation handler that holds the request and shuts its connection down (never
// removed; the connection closes once both the download and the progress object have let go of it),
// and sets its completed count, throughput, time remaining and file completed count (1 once the
// final answer arrived). REQUIRES: the progress object's total is set. Throws what the daemon link
// throws (also after a cancellation: unreachable "the daemon closed the connection"), DaemonError
// refused "no path for the file" when the final answer's "path" is not a string, DaemonError
// refused "the daemon's file is shorter than it said" when the file holds less than the final
// answer's "arrived" (of the range, with `range`), and the file manager's PlatformError when the
// copy fails (no staging file is left then).
Staged fetchStaged(const NSFileProviderItemIdentifier& identifier, std::int64_t from,
                   std::int64_t end, NSProgress& progress, const StagedRange& range = {});

}  // namespace NorvaneFiles
