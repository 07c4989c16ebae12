// The service's opaque byte strings that mark where an enumeration stands: the sync anchor that
// a change enumeration starts from and ends at, and the page that an item enumeration starts at
// or continues from. Plain values, safe to copy between threads.
#pragma once

#include <string>

namespace NorvaneFiles {

// NSFileProviderSyncAnchor: any bytes, the empty string included.
struct NSFileProviderSyncAnchor {
  std::string bytes;

  friend bool operator==(const NSFileProviderSyncAnchor&,
                         const NSFileProviderSyncAnchor&) = default;
};

// NSFileProviderPage: any bytes. Where a page is optional, no page means "nothing more".
struct NSFileProviderPage {
  std::string bytes;

  friend bool operator==(const NSFileProviderPage&, const NSFileProviderPage&) = default;
};

}  // namespace NorvaneFiles
