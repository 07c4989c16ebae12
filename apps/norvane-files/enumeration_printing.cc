/*
 * Prints each call an enumeration makes on its observer as JSON keyed by the callback's name, as
 * it arrives, gathering nothing across calls. Pages and anchors are bytes that need not be text,
 * so those that are not UTF-8 are printed as hex under a key of their own. An error is also
 * remembered in `failed_`.
 */
#include "enumeration_printing.h"

#include "platform/utf8.h"
#include "printing.h"

namespace NorvaneFiles::console {
namespace {

// A page the service is to continue from: its text, or {"pageHex": HEX} when it is not UTF-8.
json::value pageJSON(const std::optional<NSFileProviderPage>& page) {
  if (!page) return nullptr;
  if (isValidUTF8(page->bytes)) return json::string(page->bytes);
  // The bytes 80 01, for example, are not UTF-8 and give {"pageHex": "8001"}.
  return {{"pageHex", hexBytes(page->bytes)}};
}

}  // namespace

void PrintingObserver::didEnumerateItems(std::vector<ItemPointer> updatedItems) {
  printItemsLine("didEnumerateItems", updatedItems);
}

void PrintingObserver::finishEnumeratingUpToPage(std::optional<NSFileProviderPage> nextPage) {
  printLine({{"finishEnumeratingUpToPage", pageJSON(nextPage)}});
}

void PrintingObserver::didUpdateItems(std::vector<ItemPointer> updatedItems) {
  printItemsLine("didUpdateItems", updatedItems);
}

void PrintingObserver::didDeleteItemsWithIdentifiers(
    std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers) {
  json::array ids;
  for (const auto& id : deletedItemIdentifiers) ids.push_back(printable(id.rawValue()));
  printLine({{"didDeleteItemsWithIdentifiers", std::move(ids)}});
}

void PrintingObserver::finishEnumeratingChangesUpToSyncAnchor(NSFileProviderSyncAnchor anchor,
                                                              bool moreComing) {
  // Either form of the anchor gains the flag beside it, as in {"anchor": "a1", "moreComing":
  // false}.
  json::object finish = anchorJSON(anchor);
  finish["moreComing"] = moreComing;
  printLine({{"finishEnumeratingChangesUpToSyncAnchor", std::move(finish)}});
}

void PrintingObserver::finishEnumeratingWithError(NSError error) {
  // No callback here clears this, so a later successful finish does not undo the failure.
  failed_ = true;
  printLine({{"finishEnumeratingWithError", errorJSON(error)}});
}

json::object anchorJSON(const std::optional<NSFileProviderSyncAnchor>& anchor) {
  if (!anchor) return {{"anchor", nullptr}};
  if (isValidUTF8(anchor->bytes)) return {{"anchor", anchor->bytes}};
  return {{"anchorHex", hexBytes(anchor->bytes)}};
}

}  // namespace NorvaneFiles::console
