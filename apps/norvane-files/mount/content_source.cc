#include "mount/content_source.h"

#include <cerrno>
#include <mutex>

#include "mount/errno_for.h"
#include "platform/global_queue.h"

namespace NorvaneFiles::mount {
namespace {

// A fetch's progress object arrives from the queue thread that started it; a cancel may come
// first, and then reaches the progress object as soon as it is there.
class ProgressHandle final : public FetchHandle {
 public:
  void cancel() override {
    std::shared_ptr<NSProgress> progress;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      progress = progress_;
    }
    if (progress) progress->cancel();
  }
  void started(std::shared_ptr<NSProgress> progress) {
    {
      std::lock_guard lock(mutex_);
      progress_ = progress;
      if (!cancelled_) return;
    }
    if (progress) progress->cancel();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<NSProgress> progress_;
  bool cancelled_ = false;
};

std::optional<std::int64_t> sizeOf(const ItemPointer& item) {
  if (!item || !item->respondsTo(ItemMember::documentSize)) return std::nullopt;
  return item->documentSize();
}

// What a fetch was for, in its failure's log record: the whole item, or a range of it.
std::string describe(const NSFileProviderItemIdentifier& item, std::optional<ByteRange> range) {
  if (!range) return "fetching " + item.rawValue() + " whole";
  return "fetching " + item.rawValue() + " bytes " + std::to_string(range->start) + "-" +
         std::to_string(range->end);
}

// What a fetch's completion hands the cache: the staging file and the range it holds (`range`
// gives it from the item's size when the answer tells no range), or the errno of its failure,
// any staging file then removed.
Delivery deliveryOf(std::optional<NSURL> url, const ItemPointer& fetched,
                    std::optional<ByteRange> range, const std::optional<NSError>& error,
                    const std::string& what) {
  Delivery delivery;
  delivery.size = sizeOf(fetched);
  if (error || !url) {
    delivery.error = error ? errnoForFetch(*error, what) : EIO;
    std::error_code ignored;
    if (url) std::filesystem::remove(*url, ignored);
    return delivery;
  }
  delivery.staged = std::move(url);
  delivery.range = range.value_or(ByteRange{0, delivery.size.value_or(0)});
  return delivery;
}

}  // namespace

std::shared_ptr<FetchHandle> ExtensionContentSource::fetchWhole(
    const NSFileProviderItemIdentifier& item, Done done) {
  auto handle = std::make_shared<ProgressHandle>();
  // The whole fetch asks the daemon for the size before it returns: not on the caller's thread.
  GlobalQueue::async([this, item, done = std::move(done), handle]() mutable {
    handle->started(extension_.fetchContentsForItemWithIdentifier(
        item, nullptr, NSFileProviderRequest{},
        [item, done = std::move(done)](std::optional<NSURL> url, ItemPointer fetched,
                                       std::optional<NSError> error) {
          done(deliveryOf(std::move(url), fetched, std::nullopt, error,
                          describe(item, std::nullopt)));
        }));
  });
  return handle;
}

std::shared_ptr<FetchHandle> ExtensionContentSource::fetchRange(
    const NSFileProviderItemIdentifier& item, ByteRange wanted, std::int64_t alignment, Done done) {
  if (!partial_) return fetchWhole(item, std::move(done));
  auto handle = std::make_shared<ProgressHandle>();
  handle->started(partial_->fetchPartialContentsForItemWithIdentifier(
      item, nullptr, NSFileProviderRequest{}, NSRange{wanted.start, wanted.length()}, alignment,
      NSFileProviderFetchContentsOptions{},
      [item, wanted, done = std::move(done)](std::optional<NSURL> url, ItemPointer fetched,
                                             NSRange range, NSFileProviderMaterializationFlags,
                                             std::optional<NSError> error) {
        done(deliveryOf(std::move(url), fetched,
                        ByteRange{range.location, range.location + range.length}, error,
                        describe(item, wanted)));
      }));
  return handle;
}

}  // namespace NorvaneFiles::mount
