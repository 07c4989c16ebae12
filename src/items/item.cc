#include "items/item.h"

#include "items/identifiers.h"
#include "items/item_traits.h"

namespace NorvaneFiles {

Item::Item(Key, NSFileProviderItemIdentifier itemIdentifier,
           NSFileProviderItemIdentifier parentItemIdentifier, std::string filename,
           UTType contentType, std::optional<std::int64_t> documentSize,
           std::optional<Date> creationDate)
    : itemIdentifier_(std::move(itemIdentifier)),
      parentItemIdentifier_(std::move(parentItemIdentifier)),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)),
      documentSize_(documentSize),
      creationDate_(creationDate) {}

std::shared_ptr<const Item> Item::make(const json::value* value) {
  const json::object* object = asObject(value);
  if (!object) return nullptr;
  const json::string* id = asString(member(*object, "id"));
  const json::string* parent = asString(member(*object, "parent"));
  const json::string* name = asString(member(*object, "name"));
  if (!id || !parent || !name) return nullptr;

  std::string filename(*name);
  std::optional<std::int64_t> size = asWholeNumber(member(*object, "size"));
  UTType type = UTType::folder();
  if (size) {
    type = UTType::withFilenameExtension(pathExtension(filename), UTType::data())
               .value_or(UTType::data());
  }
  std::optional<Date> created;
  if (auto seconds = asNumber(member(*object, "created")))
    created = dateFromSecondsSince1970(*seconds);

  return std::make_shared<const Item>(Key(), identifier(std::string(*id)),
                                      identifier(std::string(*parent)), std::move(filename),
                                      std::move(type), size, created);
}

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

std::string pathExtension(std::string_view name) {
  // The last path component, trailing slashes aside.
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A name whose only dot leads it (".profile") has no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace NorvaneFiles
