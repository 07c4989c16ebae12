// Extension: the principal class that the service creates for its domain. It keeps no state;
// every operation is a request of its own to the daemon. The service may call any operation
// from any thread, several at once.
#pragma once

#include "platform/file_provider_extension.h"

namespace NorvaneFiles {

class Extension final : public NSFileProviderReplicatedExtension {
 public:
  explicit Extension(const NSFileProviderDomain& domain);

  // Ends nothing: work under way finishes and calls its completion handler.
  void invalidate() override;

  // Looks the item up on the global queue and returns a plain progress object at once. The
  // completion handler is called exactly once, from a queue thread, with an item or an error.
  std::shared_ptr<NSProgress> itemForIdentifier(const NSFileProviderItemIdentifier& identifier,
                                                const NSFileProviderRequest& request,
                                                ItemCompletionHandler completionHandler) override;

  // A new Enumerator for any identifier, the root container and the working set included.
  // Never fails; no enumerator is kept or shared.
  std::shared_ptr<NSFileProviderEnumerator> enumeratorForContainerItemIdentifier(
      const NSFileProviderItemIdentifier& containerItemIdentifier,
      const NSFileProviderRequest& request) override;
};

}  // namespace NorvaneFiles
