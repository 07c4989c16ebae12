// The service's side of the extension: the domain it is created for, the request record it
// passes along, the replicated-extension protocol whose operations it calls and the protocol of
// extensions that deliver a file's contents by ranges. Each operation with a completion handler
// returns its progress object at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_provider_enumerator.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"
#include "platform/ns_error.h"
#include "platform/ns_range.h"
#include "platform/option_set.h"
#include "platform/progress.h"
#include "platform/write_options.h"

namespace NorvaneFiles {

struct NSFileProviderDomain {
  std::string identifier;
  std::string displayName;
};

// What the service knows of the caller of an operation; the extension never reads it.
struct NSFileProviderRequest {};

// How a delivered range of contents is to be taken; the extension sets no flag.
struct MaterializationFlagsTag {};
using NSFileProviderMaterializationFlags = OptionSet<MaterializationFlagsTag>;
namespace MaterializationFlags {
inline constexpr NSFileProviderMaterializationFlags knownSparseRanges{1};
}  // namespace MaterializationFlags

// How the service wants contents fetched; the extension consults none of them.
struct FetchContentsOptionsTag {};
using NSFileProviderFetchContentsOptions = OptionSet<FetchContentsOptionsTag>;
namespace FetchContentsOptions {
inline constexpr NSFileProviderFetchContentsOptions strictVersioning{1};
}  // namespace FetchContentsOptions

// A file URL: an absolute path on this machine.
using NSURL = std::filesystem::path;

// The version the service wants of an item; null when it names none.
using ItemVersionPointer = std::shared_ptr<const NSFileProviderItemVersion>;

using ItemCompletionHandler = std::function<void(ItemPointer, std::optional<NSError>)>;
// The outcome of a creation or modification: the item as accepted, the fields still pending,
// whether the service should fetch the item's contents, and an error.
using WriteCompletionHandler =
    std::function<void(ItemPointer item, NSFileProviderItemFields pendingFields,
                       bool shouldFetchContent, std::optional<NSError> error)>;
using DeleteCompletionHandler = std::function<void(std::optional<NSError>)>;
// A file holding the contents, the item they belong to, or an error.
using FetchContentsCompletionHandler =
    std::function<void(std::optional<NSURL>, ItemPointer, std::optional<NSError>)>;
// As above, with the range of the item that the file holds at its own offsets.
using FetchPartialContentsCompletionHandler =
    std::function<void(std::optional<NSURL>, ItemPointer, NSRange,
                       NSFileProviderMaterializationFlags, std::optional<NSError>)>;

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
  virtual std::shared_ptr<NSProgress> fetchContentsForItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, ItemVersionPointer version,
      const NSFileProviderRequest& request, FetchContentsCompletionHandler completionHandler) = 0;
  // An enumerator for the container with this identifier (a folder, the root container or the
  // working set).
  virtual std::shared_ptr<NSFileProviderEnumerator> enumeratorForContainerItemIdentifier(
      const NSFileProviderItemIdentifier& containerItemIdentifier,
      const NSFileProviderRequest& request) = 0;
};

// An extension that can deliver a range of a file's contents, widened to an alignment the
// service chooses, instead of the whole file.
class NSFileProviderPartialContentFetching {
 public:
  virtual ~NSFileProviderPartialContentFetching() = default;

  virtual std::shared_ptr<NSProgress> fetchPartialContentsForItemWithIdentifier(
      const NSFileProviderItemIdentifier& identifier, ItemVersionPointer version,
      const NSFileProviderRequest& request, NSRange minimalRange, std::int64_t alignment,
      NSFileProviderFetchContentsOptions options,
      FetchPartialContentsCompletionHandler completionHandler) = 0;
};

}  // namespace NorvaneFiles
