// What must follow the tree's changes besides the mount state: the cached contents, current at
// an anchor of their own that outlives the mount.
#pragma once

#include <optional>
#include <vector>

#include "platform/enumeration_markers.h"
#include "platform/item_identifier.h"

namespace NorvaneFiles::mount {

class ContentCurrency {
 public:
  virtual ~ContentCurrency() = default;
  // The anchor the contents kept from an earlier run are current at, if any.
  virtual std::optional<NSFileProviderSyncAnchor> storedAnchor() const = 0;
  virtual void drop(const std::vector<NSFileProviderItemIdentifier>& items) = 0;
  virtual void dropAll() = 0;
  // What is kept is now current at `anchor`. Throws std::system_error when it cannot say so.
  virtual void currentAt(const NSFileProviderSyncAnchor& anchor) = 0;
};

}  // namespace NorvaneFiles::mount
