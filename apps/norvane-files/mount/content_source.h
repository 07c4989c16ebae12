// Where the content cache gets bytes: the extension's whole and partial fetches. Each fetch
// answers once, on some thread, with a staging file that holds the delivered range at its own
// offsets (the caller removes it) or an errno; cancel() asks a fetch to end early.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mount/byte_ranges.h"
#include "platform/file_provider_extension.h"

namespace NorvaneFiles::mount {

struct Delivery {
  std::optional<std::filesystem::path> staged;  // absent on failure
  ByteRange range;                              // the item's bytes that `staged` holds
  std::optional<std::int64_t> size;             // the item's size, when the answer tells it
  int error = 0;                                // an errno when nothing was delivered
};

class FetchHandle {
 public:
  virtual ~FetchHandle() = default;
  virtual void cancel() = 0;
};

class ContentSource {
 public:
  using Done = std::function<void(Delivery)>;
  virtual ~ContentSource() = default;

  // The whole item.
  virtual std::shared_ptr<FetchHandle> fetchWhole(const NSFileProviderItemIdentifier& item,
                                                  Done done) = 0;
  // At least `wanted`, widened to multiples of `alignment`.
  virtual std::shared_ptr<FetchHandle> fetchRange(const NSFileProviderItemIdentifier& item,
                                                  ByteRange wanted, std::int64_t alignment,
                                                  Done done) = 0;
};

// The extension as the source. `partial` is the same object seen as a partial fetcher; without
// one, every fetch is a whole one.
class ExtensionContentSource final : public ContentSource {
 public:
  ExtensionContentSource(NSFileProviderReplicatedExtension& extension,
                         NSFileProviderPartialContentFetching* partial)
      : extension_(extension), partial_(partial) {}

  std::shared_ptr<FetchHandle> fetchWhole(const NSFileProviderItemIdentifier& item,
                                          Done done) override;
  std::shared_ptr<FetchHandle> fetchRange(const NSFileProviderItemIdentifier& item,
                                          ByteRange wanted, std::int64_t alignment,
                                          Done done) override;

 private:
  NSFileProviderReplicatedExtension& extension_;
  NSFileProviderPartialContentFetching* partial_;
};

}  // namespace NorvaneFiles::mount
