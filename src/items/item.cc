/*
 * Builds read-only items from the daemon's members and answers the service's questions about them.
 * Both factories meet in the one that takes ItemMembers, which turns away incomplete input and
 * settles type and date before anything is constructed. Identifiers are made afresh from the
 * stored text at each call.
 */
#include "items/item.h"

#include <cmath>

#include "daemon/protocol.h"
#include "items/identifiers.h"
#include "items/item_traits.h"

namespace NorvaneFiles {

// The three texts lie end to end in one buffer without terminators, told apart by offsets alone.
// For id "a1", parent "root" and name "b.txt", parentAt_ is 2, nameAt_ 6 and end_ 11.
Item::Item(Key, std::string_view id, std::string_view parent, std::string_view name,
           UTType contentType, std::optional<std::int64_t> documentSize,
           std::optional<double> created)
    : text_(std::make_unique_for_overwrite<char[]>(id.size() + parent.size() + name.size())),
      parentAt_(id.size()),
      nameAt_(id.size() + parent.size()),
      end_(id.size() + parent.size() + name.size()),
      contentType_(contentType),
      documentSize_(documentSize.value_or(0)),
      created_(created.value_or(0)),
      hasSize_(documentSize.has_value()),
      hasCreated_(created.has_value()) {
  id.copy(text_.get(), id.size());
  parent.copy(text_.get() + parentAt_, parent.size());
  name.copy(text_.get() + nameAt_, name.size());
}

std::shared_ptr<const Item> Item::make(const json::value* value) {
  const json::object* object = asObject(value);
  if (!object) return nullptr;
  // The views point into the JSON value, which must live until the constructor has copied them.
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    if (const json::string* string = asString(member(*object, key))) return *string;
    return std::nullopt;
  };
  namespace Member = Protocol::Key;
  return make(ItemMembers{text(Member::kId), text(Member::kParent), text(Member::kName),
                          asWholeNumber(member(*object, Member::kSize)),
                          asNumber(member(*object, Member::kCreated))});
}

std::shared_ptr<const Item> Item::make(const ItemMembers& members) {
  // Only absence counts here: an empty text still makes an item.
  if (!members.id || !members.parent || !members.name) return nullptr;
  UTType type = UTType::folder();
  // The size decides the kind: without one the item is a folder, while a size of 0 still makes a
  // file. An extension with no known type falls back to plain data.
  if (members.size) {
    type = UTType::withFilenameExtension(pathExtension(*members.name), UTType::data())
               .value_or(UTType::data());
  }
  std::optional<double> created = members.created;
  // An infinite or NaN date is dropped, and the item is kept without one.
  if (created && !std::isfinite(*created)) created.reset();
  return std::make_shared<const Item>(Key(), *members.id, *members.parent, *members.name, type,
                                      members.size, created);
}

NSFileProviderItemIdentifier Item::itemIdentifier() const {
  return identifier(std::string(text(0, parentAt_)));
}

NSFileProviderItemIdentifier Item::parentItemIdentifier() const {
  return identifier(std::string(text(parentAt_, nameAt_)));
}

std::optional<std::int64_t> Item::documentSize() const {
  // The flag tells an absent size from an empty file's, as both are stored as 0.
  if (!hasSize_) return std::nullopt;
  return documentSize_;
}

std::optional<Date> Item::creationDate() const {
  if (!hasCreated_) return std::nullopt;
  return dateFromSecondsSince1970(created_);
}

// Answers for the class, not for one item: documentSize gives true even for a folder, whose size
// is then absent.
bool Item::respondsTo(ItemMember member) const {
  switch (member) {
    case ItemMember::contentType:
    case ItemMember::documentSize:
    case ItemMember::creationDate:
    case ItemMember::capabilities:
    case ItemMember::fileSystemFlags:
    case ItemMember::contentModificationDate:
    case ItemMember::itemVersion:
      return true;
  }
  return false;
}

NSFileProviderItemCapabilities Item::capabilities() const {
  return itemCapabilities(contentType_ == UTType::folder());
}

NSFileProviderFileSystemFlags Item::fileSystemFlags() const {
  return itemFlags(contentType_ == UTType::folder());
}

std::shared_ptr<const NSFileProviderItemVersion> Item::itemVersion() const {
  return firstVersion();
}

// A missing key or a value that is no array gives an empty list. Elements that make no item are
// left out, so the result can be shorter than the array, in the same order.
std::vector<std::shared_ptr<const Item>> items(const json::object& answer, std::string_view key) {
  std::vector<std::shared_ptr<const Item>> result;
  const json::array* array = asArray(member(answer, key));
  if (!array) return result;
  result.reserve(array->size());
  for (const json::value& element : *array) {
    if (auto item = Item::make(&element)) result.push_back(std::move(item));
  }
  return result;
}

// The result is a view into `name` and lives no longer than its text. "a/b.tar.gz/" loses its
// slash, then "a/", and gives "gz"; "b." gives an empty extension.
std::string_view pathExtension(std::string_view name) {
  // The last path component, trailing slashes aside.
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Cut before the dot is sought, or "dir.d/file" would give "d/file".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A name whose only dot leads it (".profile") has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace NorvaneFiles
