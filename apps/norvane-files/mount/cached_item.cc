/*
 * Tells when an item is unused, answers reads from its open data file and forgets its bytes.
 */
#include "mount/cached_item.h"

#include <unistd.h>

#include <cerrno>

namespace NorvaneFiles::mount {

bool CachedItem::idle() const {
  return !(handles > 0 || !fetches.empty() || waiting > 0 || persisting > 0);
}

ReadResult CachedItem::serve(ByteRange range) const {
  if (!data) return failedRead(EIO);
  return ReadResult{0, data, range.start, static_cast<std::size_t>(range.length())};
}

void CachedItem::dropBytes() {
  ++generation;
  present.clear();
  data.reset();
  // Unlinked before the reset, which discards the path.
  if (pendingRename) ::unlink(pendingRename->c_str());
  pendingRename.reset();
}

}  // namespace NorvaneFiles::mount
