#include "item_template.h"

#include <charconv>

namespace NorvaneFiles::console {
namespace {

// The service hands over only types that it knows, so an identifier that the registry does not
// know is a mistake on the command line rather than a type to make up.
const CLI::Validator registeredType(
    [](std::string& identifier) -> std::string {
      if (UTType::withIdentifier(identifier)) return {};
      return "unknown uniform type identifier: " + identifier;
    },
    "UTI");

// A size is a whole number of bytes within the signed 64-bit range: no sign, no fraction, and
// no silent clamping of a number too large.
const CLI::Validator byteCount(
    [](std::string& text) -> std::string {
      std::int64_t value = 0;
      const char* end = text.data() + text.size();
      auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end || value < 0) {
        return "not a size in bytes (0 to 9223372036854775807): " + text;
      }
      return {};
    },
    "BYTES");

}  // namespace

void addTemplateOptions(CLI::App& command, TemplateOptions& options) {
  command.add_option("--parent", options.parent, "the parent folder's item identifier")->required();
  command.add_option("--name", options.name, "the file name")->required();
  options.typeOption =
      command
          .add_option("--type", options.type, "the uniform type identifier (public.folder, ...)")
          ->check(registeredType);
  options.sizeOption =
      command.add_option("--size", options.size, "the size in bytes")->check(byteCount);
}

TemplateItem::TemplateItem(NSFileProviderItemIdentifier identifier, const TemplateOptions& options)
    : identifier_(std::move(identifier)), parent_(options.parent), name_(options.name) {
  if (options.typeOption->count() > 0) type_ = UTType::withIdentifier(options.type);
  if (options.sizeOption->count() > 0) size_ = options.size;
}

bool TemplateItem::respondsTo(ItemMember member) const {
  if (member == ItemMember::contentType) return type_.has_value();
  if (member == ItemMember::documentSize) return size_.has_value();
  return false;
}

UTType TemplateItem::contentType() const {
  return type_ ? *type_ : NSFileProviderItem::contentType();
}

}  // namespace NorvaneFiles::console
