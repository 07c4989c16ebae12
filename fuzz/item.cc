// Item decoding: any JSON value as an item object. An item exists exactly when the value is an
// object whose "id", "parent" and "name" are strings, and then carries them unchanged (the
// daemon's "root" as the root container); "size" counts only as a whole number in the signed
// 64-bit range and makes a file typed by its name's extension, "created" counts as any finite
// number.
// The listing decoder that reads items as they arrive must make the very same item of the value.
#include <cmath>

#include "answer_outcome.h"
#include "fuzz_input.h"
#include "items/identifiers.h"
#include "items/item.h"

using namespace NorvaneFuzz;

namespace {

std::optional<std::string_view> stringMember(const json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  return std::string_view(found->value().get_string());
}

// A whole number in [-2^63, 2^63), whatever JSON number form holds it.
std::optional<std::int64_t> wholeSize(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64:
      if (value.get_uint64() >> 63) return std::nullopt;
      return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      double d = value.get_double();
      if (!(d >= -std::ldexp(1.0, 63) && d < std::ldexp(1.0, 63)) || std::floor(d) != d) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::string expectedIdentifier(std::string_view id) {
  if (id == "root") return NSFileProviderRootContainerItemIdentifier.rawValue();
  return std::string(id);
}

void checkItem(const json::value& value, const std::shared_ptr<const Item>& item) {
  const json::object* object = value.if_object();
  std::optional<std::string_view> id, parent, name;
  if (object) {
    id = stringMember(*object, "id");
    parent = stringMember(*object, "parent");
    name = stringMember(*object, "name");
  }
  FUZZ_CHECK((item != nullptr) == (id && parent && name));
  if (!item) return;

  FUZZ_CHECK(item->itemIdentifier().rawValue() == expectedIdentifier(*id));
  FUZZ_CHECK(item->parentItemIdentifier().rawValue() == expectedIdentifier(*parent));
  FUZZ_CHECK(daemonID(item->itemIdentifier()) == *id);
  FUZZ_CHECK(item->filename() == *name);

  std::optional<std::int64_t> size;
  if (const json::value* member = object->if_contains("size")) size = wholeSize(*member);
  FUZZ_CHECK(item->documentSize() == size);
  const bool folder = !size;
  FUZZ_CHECK((item->contentType() == UTType::folder()) == folder);
  if (!folder) {
    FUZZ_CHECK(item->contentType().conformsTo(UTType::data()));
    std::string_view extension = pathExtension(*name);
    FUZZ_CHECK(extension.size() <= name->size());
    FUZZ_CHECK(item->contentType() ==
               UTType::withFilenameExtension(extension, UTType::data()).value_or(UTType::data()));
  }
  // Read, write, rename and delete for every item; folders are searchable as well.
  FUZZ_CHECK(item->capabilities().rawValue == 43);
  FUZZ_CHECK(item->fileSystemFlags().rawValue == (folder ? 7u : 6u));

  std::optional<double> created;
  if (const json::value* member = object->if_contains("created")) {
    if (member->is_int64()) created = static_cast<double>(member->get_int64());
    if (member->is_uint64()) created = static_cast<double>(member->get_uint64());
    if (member->is_double()) created = member->get_double();
    if (created && !std::isfinite(*created)) created.reset();  // no date
  }
  FUZZ_CHECK(item->creationDate().has_value() == created.has_value());
  if (created) {
    FUZZ_CHECK(secondsSince1970(*item->creationDate()) == *created);
    FUZZ_CHECK(item->contentModificationDate() == item->creationDate());
  }
  FUZZ_CHECK(item->itemVersion() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::parse_options options;
  options.max_depth = 512;
  json::error_code ec;
  json::value value = json::parse(text, ec, {}, options);
  if (ec) return 0;

  std::shared_ptr<const Item> item = Item::make(&value);
  checkItem(value, item);
  FUZZ_CHECK(Item::make(nullptr) == nullptr);

  // The same value as the one element of a listing, decoded as it arrives.
  AnswerDecoder decoder;
  decoder.write("{\"items\":[");
  decoder.write(text);
  decoder.write("]}");
  StreamedAnswer answer = decoder.finish();
  FUZZ_CHECK(answer.items.size() == (item ? 1u : 0u));
  if (item) FUZZ_CHECK(describeItem(*answer.items.front()) == describeItem(*item));
  return 0;
}
