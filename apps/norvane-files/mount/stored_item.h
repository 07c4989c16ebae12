// An item as the mount keeps it in its tree store: the members the mount shows (identifier,
// parent, name, content type, size, dates, capabilities), each with whether the item it was
// made from implements it. Immutable, readable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_provider_item.h"

namespace NorvaneFiles::mount {

class StoredItem final : public NSFileProviderItem {
 public:
  // The members of an item, as the store holds them.
  struct Fields {
    std::string identifier;
    std::string parent;
    std::string filename;
    std::uint32_t members = 0;               // a bit for each ItemMember the item implements
    std::optional<std::string> contentType;  // its identifier
    std::optional<std::int64_t> documentSize;
    std::optional<double> created;   // seconds since 1970
    std::optional<double> modified;  // seconds since 1970
    std::uint64_t capabilities = 0;
  };

  // The fields of `item` that the store keeps.
  static Fields fieldsOf(const NSFileProviderItem& item);
  // Nothing when the fields cannot be an item: no identifier, a content type no one registered.
  static std::optional<ItemPointer> make(Fields fields);

  NSFileProviderItemIdentifier itemIdentifier() const override;
  NSFileProviderItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override { return fields_.filename; }
  bool respondsTo(ItemMember member) const override;
  UTType contentType() const override;
  std::optional<std::int64_t> documentSize() const override { return fields_.documentSize; }
  std::optional<Date> creationDate() const override;
  std::optional<Date> contentModificationDate() const override;
  NSFileProviderItemCapabilities capabilities() const override;

 private:
  StoredItem(Fields fields, UTType type) : fields_(std::move(fields)), type_(std::move(type)) {}

  Fields fields_;
  UTType type_;
};

}  // namespace NorvaneFiles::mount
