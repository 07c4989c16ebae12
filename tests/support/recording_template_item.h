// An item of the service's own making, as the service hands one to a write request. It
// describes an item in full, but reports as implemented only the optional members that a test
// chooses, and records every member that is read. Its defaults are chosen so that a reader
// which skips the "responds to" test sees a folder of 4096 bytes, which no echo of a template
// without those members may show. Use from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_provider_item.h"

namespace NorvaneFiles::testing {

class RecordingTemplateItem final : public NSFileProviderItem {
 public:
  std::string identifier = "template-own-identifier";
  std::string parent = "folder-1";
  std::string name = "notes.txt";
  UTType type = UTType::folder();
  std::optional<std::int64_t> size = 4096;
  std::set<ItemMember> implemented;  // the optional members it implements

  // The members read so far, by name, in order.
  mutable std::vector<std::string> reads;

  NSFileProviderItemIdentifier itemIdentifier() const override {
    return read("itemIdentifier", NSFileProviderItemIdentifier(identifier));
  }
  NSFileProviderItemIdentifier parentItemIdentifier() const override {
    return read("parentItemIdentifier", NSFileProviderItemIdentifier(parent));
  }
  std::string filename() const override { return read("filename", name); }
  bool respondsTo(ItemMember member) const override { return implemented.count(member) > 0; }
  UTType contentType() const override { return read("contentType", type); }
  std::optional<std::int64_t> documentSize() const override { return read("documentSize", size); }
  std::optional<Date> creationDate() const override {
    return read("creationDate", std::optional(dateFromSecondsSince1970(90.5)));
  }
  std::optional<Date> contentModificationDate() const override {
    return read("contentModificationDate", std::optional(dateFromSecondsSince1970(91.5)));
  }
  NSFileProviderItemCapabilities capabilities() const override {
    return read("capabilities", NSFileProviderItemCapabilities(63));
  }
  NSFileProviderFileSystemFlags fileSystemFlags() const override {
    return read("fileSystemFlags", NSFileProviderFileSystemFlags(31));
  }
  std::shared_ptr<const NSFileProviderItemVersion> itemVersion() const override {
    return read("itemVersion", std::make_shared<const NSFileProviderItemVersion>("7", "8"));
  }

 private:
  template <class T>
  T read(const char* member, T value) const {
    reads.emplace_back(member);
    return value;
  }
};

// Every optional member of the item protocol.
inline std::set<ItemMember> allOptionalMembers() {
  return {ItemMember::contentType,  ItemMember::documentSize,
          ItemMember::creationDate, ItemMember::contentModificationDate,
          ItemMember::capabilities, ItemMember::fileSystemFlags,
          ItemMember::itemVersion};
}

}  // namespace NorvaneFiles::testing
