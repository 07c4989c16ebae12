// The template that the console hands to a write request in the service's place, made from
// the options of `create` and `modify`: --parent and --name always, --type and --size only
// when given. An option left out is a member that the template does not implement.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_provider_item.h"

namespace NorvaneFiles::console {

// What the command line gave; filled in while the command line is parsed.
struct TemplateOptions {
  std::string parent;
  std::string name;
  std::string type;
  std::int64_t size = 0;
  CLI::Option* typeOption = nullptr;
  CLI::Option* sizeOption = nullptr;
};

// Adds --parent ID, --name NAME (both required), --type UTI and --size N to `command`. A type
// that the registry does not know, or a size that is not a whole number of bytes, is a usage
// error. `options` must outlive the parsing.
void addTemplateOptions(CLI::App& command, TemplateOptions& options);

class TemplateItem final : public NSFileProviderItem {
 public:
  // REQUIRES: the command line has been parsed.
  TemplateItem(NSFileProviderItemIdentifier identifier, const TemplateOptions& options);

  NSFileProviderItemIdentifier itemIdentifier() const override { return identifier_; }
  NSFileProviderItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return name_; }
  bool respondsTo(ItemMember member) const override;
  UTType contentType() const override;
  std::optional<std::int64_t> documentSize() const override { return size_; }

 private:
  NSFileProviderItemIdentifier identifier_;
  NSFileProviderItemIdentifier parent_;
  std::string name_;
  std::optional<UTType> type_;        // absent: contentType not implemented
  std::optional<std::int64_t> size_;  // absent: documentSize not implemented
};

}  // namespace NorvaneFiles::console
