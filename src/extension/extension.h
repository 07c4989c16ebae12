// Extension: the principal class that the service creates for its domain. It keeps no state;
// every lookup is a request of its own to the daemon, while the user's local changes are
// accepted without one. The service may call any operation from any thread, several at once.
#pragma once

#include "platform/file_provider_extension.h"

namespace NorvaneFiles {

class Extension final : public NSFileProviderReplicatedExtension,
                        public NSFileProviderPartialContentFetching {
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
  // The whole item's contents. Logs "fetch whole ID", asks the daemon for the item's size on
  // the calling thread (blocking for that one exchange) and returns the download's progress
  // object, whose total is the size (1 when unknown or below 2); the download runs on the
  // global queue. The completion handler is called exactly once, from a queue thread: with the
  // staging file and the item from the daemon's final answer (which may be null), or with the
  // error: the user's cancellation (NSCocoaErrorDomain 3072) when the progress object was
  // cancelled, else providerError of the failure. The version and request are not consulted.
  // Implemented in content/fetch_contents.cc.
  std::shared_ptr<NSProgress> fetchContentsForItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, ItemVersionPointer version,
      const NSFileProviderRequest& request,
      FetchContentsCompletionHandler completionHandler) override;

  // A range of the item's contents, widened to the alignment (content/content_range.h). Logs
  // "fetch ID range LOCATION +LENGTH aligned ALIGNMENT" and returns at once the download's
  // progress object, whose total is the requested length (1 when below 2); the size query and
  // the download run on the global queue. An item without a size (a folder, no daemon) fails
  // with the non-existent-item error. The completion handler is called exactly once, from a
  // queue thread: with the staging file, the item, the delivered range and no flags, or with
  // the error as for the whole fetch and the range {0, 0}. The version, request and options are
  // not consulted. Implemented in content/fetch_partial_contents.cc.
  std::shared_ptr<NSProgress> fetchPartialContentsForItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, ItemVersionPointer version,
      const NSFileProviderRequest& request, NSRange minimalRange, std::int64_t alignment,
      NSFileProviderFetchContentsOptions options,
      FetchPartialContentsCompletionHandler completionHandler) override;
  // A new Enumerator for any identifier, the root container and the working set included.
  // Never fails; no enumerator is kept or shared.
  std::shared_ptr<NSFileProviderEnumerator> enumeratorForContainerItemIdentifier(
      const NSFileProviderItemIdentifier& containerItemIdentifier,
      const NSFileProviderRequest& request) override;
};

}  // namespace NorvaneFiles
