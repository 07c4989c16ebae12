// Extension: the principal class that the service creates for its domain. It keeps no state;
// every lookup is a request of its own to the daemon, while the user's local changes are
// accepted without one. The service may call any operation from any thread, several at once.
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

  // The write requests (write_requests.cc) accept the user's change without telling the
  // daemon. Each runs wholly on the calling thread: the completion handler is called exactly
  // once, with no error, before the operation returns a new plain progress object. Of their
  // arguments they read only the template or the item: fields, versions, options and request
  // are ignored, and a contents file is never opened.
  //
  // A creation is echoed as a LocalItem under a new random UUID (upper-case text); nothing is
  // pending and the contents need no fetch.
  std::shared_ptr<NSProgress> createItemBasedOnTemplate(
      const NSFileProviderItem& itemTemplate, NSFileProviderItemFields fields,
      const std::optional<std::filesystem::path>& contents, NSFileProviderCreateItemOptions options,
      const NSFileProviderRequest& request, WriteCompletionHandler completionHandler) override;
  // A modification is echoed as a LocalItem under the item's own identifier.
  std::shared_ptr<NSProgress> modifyItem(const NSFileProviderItem& item,
                                         const NSFileProviderItemVersion& baseVersion,
                                         NSFileProviderItemFields changedFields,
                                         const std::optional<std::filesystem::path>& contents,
                                         NSFileProviderModifyItemOptions options,
                                         const NSFileProviderRequest& request,
                                         WriteCompletionHandler completionHandler) override;
  // A deletion succeeds for any identifier.
  std::shared_ptr<NSProgress> deleteItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, const NSFileProviderItemVersion& baseVersion,
      NSFileProviderDeleteItemOptions options, const NSFileProviderRequest& request,
      DeleteCompletionHandler completionHandler) override;
};

}  // namespace NorvaneFiles
