// LocalItem: the immutable record that echoes an item the user created or changed in the tree.
// It carries the template's place, name, type and size under an identifier that the caller
// chooses, and answers capabilities, flags and version as a daemon item does. It has no dates.
// Local items are shared by reference and read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_provider_item.h"

namespace NorvaneFiles {

class LocalItem final : public NSFileProviderItem {
 public:
  // Reads the template's parentItemIdentifier and filename, and its contentType and
  // documentSize only where the template implements them: a template without a type gives the
  // data type, one without a size gives no size. Reads nothing else of the template (not its
  // own identifier, version, dates, capabilities or flags). The template is read during the
  // construction only and not kept.
  LocalItem(const NSFileProviderItem& itemTemplate, NSFileProviderItemIdentifier id);

  NSFileProviderItemIdentifier itemIdentifier() const override { return itemIdentifier_; }
  NSFileProviderItemIdentifier parentItemIdentifier() const override {
    return parentItemIdentifier_;
  }
  std::string filename() const override { return filename_; }
  bool respondsTo(ItemMember member) const override;
  UTType contentType() const override { return contentType_; }
  std::optional<std::int64_t> documentSize() const override { return documentSize_; }
  NSFileProviderItemCapabilities capabilities() const override;
  NSFileProviderFileSystemFlags fileSystemFlags() const override;
  std::shared_ptr<const NSFileProviderItemVersion> itemVersion() const override;

 private:
  const NSFileProviderItemIdentifier itemIdentifier_;
  const NSFileProviderItemIdentifier parentItemIdentifier_;
  const std::string filename_;
  const UTType contentType_;
  const std::optional<std::int64_t> documentSize_;
};

}  // namespace NorvaneFiles
