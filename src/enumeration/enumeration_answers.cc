/*
 * Turns parsed answers into items, deletions and anchors for an enumerator. Both changeSet
 * overloads end in the two-argument one, which reads only "deleted" and "anchor" from the answer
 * and takes the items as given.
 */
#include "enumeration/enumeration_answers.h"

#include <iterator>

#include "daemon/protocol.h"
#include "enumeration/anchor_text.h"
#include "items/identifiers.h"
#include "items/item.h"

namespace NorvaneFiles {
namespace {

// The identifiers of the daemon ids under "deleted"; one element that is not a string voids
// the whole list.
std::vector<NSFileProviderItemIdentifier> deletedIdentifiers(const json::object& answer) {
  std::vector<NSFileProviderItemIdentifier> deleted;
  const json::array* ids = asArray(member(answer, Protocol::Key::kDeleted));
  if (!ids) return deleted;
  deleted.reserve(ids->size());
  for (const json::value& id : *ids) {
    const json::string* text = asString(&id);
    // Drops the ids gathered so far too: ["a", 7, "b"] gives no deletions, not just "a".
    if (!text) return {};
    deleted.push_back(identifier(std::string(*text)));
  }
  return deleted;
}

}  // namespace

std::vector<ItemPointer> listedItems(const json::object& answer) {
  auto decoded = items(answer, Protocol::Key::kItems);
  // Moves the decoded elements one by one into a vector of ItemPointer, keeping their order.
  return {std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end())};
}

ChangeSet changeSet(const json::object& answer) { return changeSet(answer, listedItems(answer)); }

ChangeSet changeSet(const json::object& answer, std::vector<ItemPointer> updatedItems) {
  // A missing anchor and an empty one look alike in the result; answerAnchor tells them apart.
  return ChangeSet{std::move(updatedItems), deletedIdentifiers(answer),
                   answerAnchor(answer).value_or(NSFileProviderSyncAnchor{})};
}

std::optional<NSFileProviderSyncAnchor> answerAnchor(const json::object& answer) {
  if (const json::string* text = asString(member(answer, Protocol::Key::kAnchor)))
    return syncAnchor(*text);
  return std::nullopt;
}

}  // namespace NorvaneFiles
