/*
 * Copies an item's members into plain fields and builds an item from such fields again, so that it
 * can go through a store and come back. fieldsOf() takes the copy, with a bit for each optional
 * member the source implements; make() checks the fields and resolves the content type once. The
 * accessors then answer from the copy.
 */
#include "mount/stored_item.h"

namespace NorvaneFiles::mount {
namespace {

// The bit is at the enumerator's value: a value of 3 gives 1u << 3 = 8. The store keeps these
// bits, so the values must not change.
std::uint32_t bit(ItemMember member) { return 1u << static_cast<unsigned>(member); }

}  // namespace

StoredItem::Fields StoredItem::fieldsOf(const NSFileProviderItem& item) {
  Fields fields;
  fields.identifier = item.itemIdentifier().rawValue();
  fields.parent = item.parentItemIdentifier().rawValue();
  fields.filename = item.filename();
  if (item.respondsTo(ItemMember::contentType)) {
    fields.members |= bit(ItemMember::contentType);
    fields.contentType = item.contentType().identifier();
  }
  if (item.respondsTo(ItemMember::documentSize)) {
    fields.members |= bit(ItemMember::documentSize);
    fields.documentSize = item.documentSize();
  }
  if (item.respondsTo(ItemMember::creationDate)) {
    fields.members |= bit(ItemMember::creationDate);
    // The bit is set even without a date: an item may implement the member and still give none.
    if (auto date = item.creationDate()) fields.created = secondsSince1970(*date);
  }
  if (item.respondsTo(ItemMember::contentModificationDate)) {
    fields.members |= bit(ItemMember::contentModificationDate);
    if (auto date = item.contentModificationDate()) fields.modified = secondsSince1970(*date);
  }
  if (item.respondsTo(ItemMember::capabilities)) {
    fields.members |= bit(ItemMember::capabilities);
    fields.capabilities = item.capabilities().rawValue;
  }
  return fields;
}

std::optional<ItemPointer> StoredItem::make(Fields fields) {
  if (fields.identifier.empty() || fields.parent.empty()) return std::nullopt;
  // The type stays data() when none is named; a named one that withIdentifier() does not know
  // gives no item.
  std::optional<UTType> type = UTType::data();
  if (fields.contentType) type = UTType::withIdentifier(*fields.contentType);
  if (!type) return std::nullopt;
  // fieldsOf() gets the identifier back through contentType() when the member's bit is set.
  fields.contentType.reset();  // the type says it
  return ItemPointer(new StoredItem(std::move(fields), std::move(*type)));
}

NSFileProviderItemIdentifier StoredItem::itemIdentifier() const {
  return NSFileProviderItemIdentifier(fields_.identifier);
}

NSFileProviderItemIdentifier StoredItem::parentItemIdentifier() const {
  return NSFileProviderItemIdentifier(fields_.parent);
}

bool StoredItem::respondsTo(ItemMember member) const {
  return (fields_.members & bit(member)) != 0;
}

UTType StoredItem::contentType() const { return type_; }

std::optional<Date> StoredItem::creationDate() const {
  if (!fields_.created) return std::nullopt;
  return dateFromSecondsSince1970(*fields_.created);
}

std::optional<Date> StoredItem::contentModificationDate() const {
  if (!fields_.modified) return std::nullopt;
  return dateFromSecondsSince1970(*fields_.modified);
}

NSFileProviderItemCapabilities StoredItem::capabilities() const {
  return NSFileProviderItemCapabilities(fields_.capabilities);
}

}  // namespace NorvaneFiles::mount
