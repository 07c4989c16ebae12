// The write requests of Extension. The daemon keeps its own tree: a change that the user makes
// is accepted here at once and never sent on, so nothing in this file can fail.
#include "extension/extension.h"

#include "items/local_item.h"
#include "platform/uuid.h"

namespace NorvaneFiles {

std::shared_ptr<NSProgress> Extension::createItemBasedOnTemplate(
    const NSFileProviderItem& itemTemplate, NSFileProviderItemFields /*fields*/,
    const std::optional<std::filesystem::path>& /*contents*/,
    NSFileProviderCreateItemOptions /*options*/, const NSFileProviderRequest& /*request*/,
    WriteCompletionHandler completionHandler) {
  // The UUID text is the identifier as it stands: it is no daemon id.
  NSFileProviderItemIdentifier id(newUUIDString());
  auto item = std::make_shared<const LocalItem>(itemTemplate, std::move(id));
  completionHandler(std::move(item), NSFileProviderItemFields{}, false, std::nullopt);
  return std::make_shared<NSProgress>();
}

std::shared_ptr<NSProgress> Extension::modifyItem(
    const NSFileProviderItem& item, const NSFileProviderItemVersion& /*baseVersion*/,
    NSFileProviderItemFields /*changedFields*/,
    const std::optional<std::filesystem::path>& /*contents*/,
    NSFileProviderModifyItemOptions /*options*/, const NSFileProviderRequest& /*request*/,
    WriteCompletionHandler completionHandler) {
  auto echo = std::make_shared<const LocalItem>(item, item.itemIdentifier());
  completionHandler(std::move(echo), NSFileProviderItemFields{}, false, std::nullopt);
  return std::make_shared<NSProgress>();
}

std::shared_ptr<NSProgress> Extension::deleteItemWithIdentifier(
    const NSFileProviderItemIdentifier& /*identifier*/,
    const NSFileProviderItemVersion& /*baseVersion*/, NSFileProviderDeleteItemOptions /*options*/,
    const NSFileProviderRequest& /*request*/, DeleteCompletionHandler completionHandler) {
  completionHandler(std::nullopt);
  return std::make_shared<NSProgress>();
}

}  // namespace NorvaneFiles
