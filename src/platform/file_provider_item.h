// The service's item protocol and the values an item carries: capabilities, file-system flags
// and versions. Items are immutable once made and may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/item_identifier.h"
#include "platform/option_set.h"
#include "platform/ut_type.h"

namespace NorvaneFiles {

struct CapabilitiesTag {};
using NSFileProviderItemCapabilities = OptionSet<CapabilitiesTag>;
namespace Capabilities {
inline constexpr NSFileProviderItemCapabilities allowsReading{1};
inline constexpr NSFileProviderItemCapabilities allowsContentEnumerating{1};
inline constexpr NSFileProviderItemCapabilities allowsWriting{2};
inline constexpr NSFileProviderItemCapabilities allowsAddingSubItems{2};
inline constexpr NSFileProviderItemCapabilities allowsReparenting{4};
inline constexpr NSFileProviderItemCapabilities allowsRenaming{8};
inline constexpr NSFileProviderItemCapabilities allowsTrashing{16};
inline constexpr NSFileProviderItemCapabilities allowsDeleting{32};
}  // namespace Capabilities

struct FileSystemFlagsTag {};
using NSFileProviderFileSystemFlags = OptionSet<FileSystemFlagsTag>;
namespace FileSystemFlags {
inline constexpr NSFileProviderFileSystemFlags userExecutable{1};
inline constexpr NSFileProviderFileSystemFlags userReadable{2};
inline constexpr NSFileProviderFileSystemFlags userWritable{4};
inline constexpr NSFileProviderFileSystemFlags hidden{8};
inline constexpr NSFileProviderFileSystemFlags pathExtensionHidden{16};
}  // namespace FileSystemFlags

// Seconds since 1970-01-01 00:00:00 UTC, fractions kept.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline Date dateFromSecondsSince1970(double seconds) {
  return Date(std::chrono::duration<double>(seconds));
}
inline double secondsSince1970(Date date) { return date.time_since_epoch().count(); }

// An item version: two byte strings.
struct NSFileProviderItemVersion {
  NSFileProviderItemVersion(std::string contentVersion, std::string metadataVersion)
      : contentVersion(std::move(contentVersion)), metadataVersion(std::move(metadataVersion)) {}
  const std::string contentVersion;
  const std::string metadataVersion;
};

// The optional members of the item protocol, for the "responds to" test.
enum class ItemMember {
  contentType,
  documentSize,
  creationDate,
  contentModificationDate,
  capabilities,
  fileSystemFlags,
  itemVersion,
};

// NSFileProviderItem. The three required members are pure; an optional member may be read only
// when respondsTo() says the item implements it. An implemented member may still be absent
// (documentSize of a folder), which is distinct from not implemented.
class NSFileProviderItem {
 public:
  virtual ~NSFileProviderItem() = default;

  virtual NSFileProviderItemIdentifier itemIdentifier() const = 0;
  virtual NSFileProviderItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;

  virtual bool respondsTo(ItemMember) const { return false; }
  // Optional members. Their defaults serve only items that do not implement them.
  virtual UTType contentType() const { return UTType::data(); }
  virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Date> creationDate() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual NSFileProviderItemCapabilities capabilities() const { return {}; }
  virtual NSFileProviderFileSystemFlags fileSystemFlags() const { return {}; }
  virtual std::shared_ptr<const NSFileProviderItemVersion> itemVersion() const { return nullptr; }
};

using ItemPointer = std::shared_ptr<const NSFileProviderItem>;

}  // namespace NorvaneFiles
