// What an enumerator reads from the daemon's answers. Members are read by type and a mistyped
// or missing member is never a failure:
//
//   "list"     {"items": [ITEM...]}                    no usable "items": no items
//   "changes"  {"items": [ITEM...], "deleted": [ID...], "anchor": A}
//              "deleted" counts only as an array of strings, else no deletions at all;
//              no string "anchor": the empty anchor
//   "anchor"   {"anchor": A}                           no string "anchor": no anchor
//
// Item objects that do not decode are dropped; the rest keep the answer's order.
#pragma once

#include <optional>
#include <vector>

#include "platform/enumeration_markers.h"
#include "platform/file_provider_item.h"
#include "platform/item_identifier.h"
#include "platform/json.h"

namespace NorvaneFiles {

// The items under "items".
std::vector<ItemPointer> listedItems(const json::object& answer);

struct ChangeSet {
  std::vector<ItemPointer> updatedItems;
  std::vector<NSFileProviderItemIdentifier> deletedItemIdentifiers;  // "root": the root container
  NSFileProviderSyncAnchor anchor;
};

ChangeSet changeSet(const json::object& answer);
// The same, from an answer whose items were decoded already (streamed_answer.h).
ChangeSet changeSet(const json::object& answer, std::vector<ItemPointer> updatedItems);

// The string under "anchor" as a sync anchor; nothing when "anchor" is missing or no string.
std::optional<NSFileProviderSyncAnchor> answerAnchor(const json::object& answer);

}  // namespace NorvaneFiles
