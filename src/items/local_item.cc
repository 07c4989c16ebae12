/*
 * Builds an item by copying a template's values once into const members, so later reads need
 * neither the template nor a lock. typeOf and sizeOf guard the members a template may lack, and
 * the stored type then decides the flags.
 */
#include "items/local_item.h"

#include "items/item_traits.h"

namespace NorvaneFiles {
namespace {

UTType typeOf(const NSFileProviderItem& itemTemplate) {
  // Asked first because a template need not implement the type; the data type used instead makes
  // the item count as a file, not a folder.
  if (!itemTemplate.respondsTo(ItemMember::contentType)) return UTType::data();
  return itemTemplate.contentType();
}

std::optional<std::int64_t> sizeOf(const NSFileProviderItem& itemTemplate) {
  if (!itemTemplate.respondsTo(ItemMember::documentSize)) return std::nullopt;
  return itemTemplate.documentSize();
}

}  // namespace

LocalItem::LocalItem(const NSFileProviderItem& itemTemplate, NSFileProviderItemIdentifier id)
    : itemIdentifier_(std::move(id)),
      parentItemIdentifier_(itemTemplate.parentItemIdentifier()),
      filename_(itemTemplate.filename()),
      contentType_(typeOf(itemTemplate)),
      documentSize_(sizeOf(itemTemplate)) {}

bool LocalItem::respondsTo(ItemMember member) const {
  switch (member) {
    case ItemMember::contentType:
    case ItemMember::documentSize:
    case ItemMember::capabilities:
    case ItemMember::fileSystemFlags:
    case ItemMember::itemVersion:
      return true;
    case ItemMember::creationDate:
    case ItemMember::contentModificationDate:
      return false;
  }
  // Reached only by a value outside the enumerators above; without a default label, compilers can
  // warn when a new member is not handled.
  return false;
}

NSFileProviderItemCapabilities LocalItem::capabilities() const {
  return itemCapabilities(contentType_ == UTType::folder());
}

// Only the folder type itself makes a folder; a package conforms to the directory type
// without being one.
NSFileProviderFileSystemFlags LocalItem::fileSystemFlags() const {
  return itemFlags(contentType_ == UTType::folder());
}

std::shared_ptr<const NSFileProviderItemVersion> LocalItem::itemVersion() const {
  return firstVersion();
}

}  // namespace NorvaneFiles
