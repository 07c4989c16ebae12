// The service's side of the extension: the domain it is created for, the request record it
// passes along, and the replicated-extension protocol whose operations it calls. Each operation
// with a completion handler returns its progress object at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_provider_enumerator.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"
#include "platform/ns_error.h"
#include "platform/progress.h"

namespace NorvaneFiles {

struct NSFileProviderDomain {
  std::string identifier;
  std::string displayName;
};

// What the service knows of the caller of an operation; the extension never reads it.
struct NSFileProviderRequest {};

using ItemCompletionHandler = std::function<void(ItemPointer, std::optional<NSError>)>;

class NSFileProviderReplicatedExtension {
 public:
  virtual ~NSFileProviderReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual std::shared_ptr<NSProgress> itemForIdentifier(
      const NSFileProviderItemIdentifier& identifier, const NSFileProviderRequest& request,
      ItemCompletionHandler completionHandler) = 0;
  // An enumerator for the container with this identifier (a folder, the root container or the
  // working set).
  virtual std::shared_ptr<NSFileProviderEnumerator> enumeratorForContainerItemIdentifier(
      const NSFileProviderItemIdentifier& containerItemIdentifier,
      const NSFileProviderRequest& request) = 0;
};

}  // namespace NorvaneFiles
