// How the cached contents follow the tree's changes. The change poller tells the content cache
// what changed (ContentCurrency); the content cache asks the poller for the changes up to now
// before it trusts older bytes next to new ones (FreshChanges).
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/enumeration_markers.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"

namespace NorvaneFiles::mount {

class ContentCurrency {
 public:
  virtual ~ContentCurrency() = default;
  // The anchor the contents kept from an earlier run are current at, if any.
  virtual std::optional<NSFileProviderSyncAnchor> storedAnchor() const = 0;
  // The changes reported: items updated (their bytes go; a file's size is the one given now)
  // and items deleted (their bytes go, and reads of an open one fail at once).
  virtual void drop(const std::vector<ItemPointer>& updated,
                    const std::vector<NSFileProviderItemIdentifier>& deleted) = 0;
  virtual void dropAll() = 0;
  // What is kept is now current at `anchor`. Throws std::system_error when it cannot say so.
  virtual void currentAt(const NSFileProviderSyncAnchor& anchor) = 0;
};

class FreshChanges {
 public:
  virtual ~FreshChanges() = default;
  // Calls `done` once the changes made up to this call have been applied (their contents dropped
  // through ContentCurrency): true, or false when they could not be asked for. `done` may run on
  // any thread, before this returns too, and must be quick.
  virtual void afterFreshChanges(std::function<void(bool applied)> done) = 0;
};

}  // namespace NorvaneFiles::mount
