// Item: the immutable record handed to the service for one of the daemon's item objects.
// An item object is {"id", "parent", "name"} (strings, required), "size" (a whole number; its
// presence makes a file) and "created" (seconds since 1970). Items are shared by reference and
// read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_provider_item.h"
#include "platform/json.h"

namespace NorvaneFiles {

class Item final : public NSFileProviderItem {
 public:
  // Gives no item when the value is missing, not an object, or lacks a string "id", "parent" or
  // "name". A malformed "size" or "created" counts as absent.
  static std::shared_ptr<const Item> make(const json::value* value);

  NSFileProviderItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
  NSFileProviderItemIdentifier parentItemIdentifier() const override {
    return parentItemIdentifier_;
  }
  std::string filename() const override { return filename_; }
  bool respondsTo(ItemMember member) const override;
  UTType contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override { return documentSize_; }
  std::optional<Date> creationDate() const override { return creationDate_; }
  NSFileProviderItemCapabilities capabilities() const override;
  NSFileProviderFileSystemFlags fileSystemFlags() const override;
  std::optional<Date> contentModificationDate() const override { return creationDate_; }
  std::shared_ptr<const NSFileProviderItemVersion> itemVersion() const override;

  // Only make() can produce the key, so no Item exists but one made from an item object. The
  // constructor is public for std::make_shared, which puts an item and its reference count in
  // one allocation.
  class Key {
    Key() = default;
    friend class Item;
  };
  Item(Key, NSFileProviderItemIdentifier itemIdentifier,
       NSFileProviderItemIdentifier parentItemIdentifier, std::string filename, UTType contentType,
       std::optional<std::int64_t> documentSize, std::optional<Date> creationDate);

 private:
  const NSFileProviderItemIdentifier itemIdentifier_;
  const NSFileProviderItemIdentifier parentItemIdentifier_;
  const std::string filename_;
  const UTType contentType_;
  const std::optional<std::int64_t> documentSize_;
  const std::optional<Date> creationDate_;
};

// The items decoded from the array under `key` of an answer, in order; elements that make no
// item are dropped. A missing or non-array entry gives the empty list.
std::vector<std::shared_ptr<const Item>> items(const json::object& answer,
                                               std::string_view key = "items");

// The extension of a file name: the part of its last path component after the final dot,
// empty when there is none.
std::string pathExtension(std::string_view name);

}  // namespace NorvaneFiles
