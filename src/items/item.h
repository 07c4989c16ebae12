// Item: the immutable record handed to the service for one of the daemon's item objects.
// An item object is {"id", "parent", "name"} (strings, required), "size" (a whole number; its
// presence makes a file) and "created" (seconds since 1970). Items are shared by reference and
// read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/protocol.h"
#include "platform/file_provider_item.h"
#include "platform/json.h"

namespace NorvaneFiles {

// The members of an item object, read by type: a string member that is missing or holds
// another type is nothing, and so is a "size" that is no whole number or a "created" that is no
// number. Item::make takes a "created" that is not finite (a number too large for a double) for
// no date.
// The texts are views: they must stay valid during Item::make only.
struct ItemMembers {
  std::optional<std::string_view> id;
  std::optional<std::string_view> parent;
  std::optional<std::string_view> name;
  std::optional<std::int64_t> size;
  std::optional<double> created;
};

class Item final : public NSFileProviderItem {
 public:
  // Gives no item when the value is missing, not an object, or lacks a string "id", "parent" or
  // "name". A malformed "size" or "created" counts as absent.
  static std::shared_ptr<const Item> make(const json::value* value);
  // The same from members already read (a listing decoded as it arrives reads them itself).
  static std::shared_ptr<const Item> make(const ItemMembers& members);

  NSFileProviderItemIdentifier itemIdentifier() const override;
  NSFileProviderItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override { return std::string(text(nameAt_, end_)); }
  bool respondsTo(ItemMember member) const override;
  UTType contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override;
  std::optional<Date> creationDate() const override;
  NSFileProviderItemCapabilities capabilities() const override;
  NSFileProviderFileSystemFlags fileSystemFlags() const override;
  std::optional<Date> contentModificationDate() const override { return creationDate(); }
  std::shared_ptr<const NSFileProviderItemVersion> itemVersion() const override;

  // Only make() can produce the key, so no Item exists but one made from an item object. The
  // constructor is public for std::make_shared, which puts an item and its reference count in
  // one allocation.
  class Key {
    Key() = default;
    friend class Item;
  };
  Item(Key, std::string_view id, std::string_view parent, std::string_view name, UTType contentType,
       std::optional<std::int64_t> documentSize, std::optional<double> created);

 private:
  std::string_view text(std::size_t begin, std::size_t end) const {
    return std::string_view(text_.get() + begin, end - begin);
  }

  // A listing can hold millions of items, so an item is kept small: its daemon id, its parent's
  // daemon id and its name share one block (turned into identifiers when read), and the
  // optional members are flags beside plain values.
  std::unique_ptr<char[]> text_;
  std::size_t parentAt_;
  std::size_t nameAt_;
  std::size_t end_;
  UTType contentType_;
  std::int64_t documentSize_;
  double created_;
  bool hasSize_;
  bool hasCreated_;
};

// The items decoded from the array under `key` of an answer, in order; elements that make no
// item are dropped. A missing or non-array entry gives the empty list.
std::vector<std::shared_ptr<const Item>> items(const json::object& answer,
                                               std::string_view key = Protocol::Key::kItems);

// The extension of a file name: the part of its last path component after the final dot,
// empty when there is none. A view into `name`.
std::string_view pathExtension(std::string_view name);

}  // namespace NorvaneFiles
