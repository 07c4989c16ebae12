// The service's side of the extension: the domain it is created for, the request record it
// passes along, and the replicated-extension protocol whose operations it calls. Each operation
// with a completion handler returns its progress object at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"
#include "platform/ns_error.h"
#include "platform/progress.h"
#include "platform/write_options.h"

namespace NorvaneFiles {

struct NSFileProviderDomain {
  std::string identifier;
  std::string displayName;
};

// What the service knows of the caller of an operation; the extension never reads it.
struct NSFileProviderRequest {};

using ItemCompletionHandler = std::function<void(ItemPointer, std::optional<NSError>)>;
// The outcome of a creation or modification: the item as accepted, the fields still pending,
// whether the service should fetch the item's contents, and an error.
using WriteCompletionHandler =
    std::function<void(ItemPointer item, NSFileProviderItemFields pendingFields,
                       bool shouldFetchContent, std::optional<NSError> error)>;
using DeleteCompletionHandler = std::function<void(std::optional<NSError>)>;

class NSFileProviderReplicatedExtension {
 public:
  virtual ~NSFileProviderReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual std::shared_ptr<NSProgress> itemForIdentifier(
      const NSFileProviderItemIdentifier& identifier, const NSFileProviderRequest& request,
      ItemCompletionHandler completionHandler) = 0;

  // The user's local changes. `itemTemplate` and `item` are the service's own items, read only
  // during the call; `contents`, when given, is a local file with the item's new contents.
  virtual std::shared_ptr<NSProgress> createItemBasedOnTemplate(
      const NSFileProviderItem& itemTemplate, NSFileProviderItemFields fields,
      const std::optional<std::filesystem::path>& contents, NSFileProviderCreateItemOptions options,
      const NSFileProviderRequest& request, WriteCompletionHandler completionHandler) = 0;
  virtual std::shared_ptr<NSProgress> modifyItem(
      const NSFileProviderItem& item, const NSFileProviderItemVersion& baseVersion,
      NSFileProviderItemFields changedFields, const std::optional<std::filesystem::path>& contents,
      NSFileProviderModifyItemOptions options, const NSFileProviderRequest& request,
      WriteCompletionHandler completionHandler) = 0;
  virtual std::shared_ptr<NSProgress> deleteItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, const NSFileProviderItemVersion& baseVersion,
      NSFileProviderDeleteItemOptions options, const NSFileProviderRequest& request,
      DeleteCompletionHandler completionHandler) = 0;
};

}  // namespace NorvaneFiles
