#include "mount/attributes.h"

#include <algorithm>
#include <cmath>

namespace NorvaneFiles::mount {
namespace {

// Dates as far as time_t and the kernel can say (about 292 billion years either way); a date
// past them, or none at all (NaN), is shown as the nearest one or the epoch.
constexpr double kLatestSeconds = 9.2e18;

timespec timespecOf(Date date) {
  double seconds = secondsSince1970(date);
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLatestSeconds, kLatestSeconds);
  double whole = std::floor(seconds);
  auto nanoseconds = static_cast<long>(std::llround((seconds - whole) * 1e9));
  if (nanoseconds >= 1'000'000'000L) {
    whole += 1;
    nanoseconds -= 1'000'000'000L;
  }
  return timespec{static_cast<time_t>(whole), nanoseconds};
}

}  // namespace

bool isFolder(const NSFileProviderItem& item) {
  if (item.respondsTo(ItemMember::contentType)) return item.contentType() == UTType::folder();
  return !item.respondsTo(ItemMember::documentSize) || !item.documentSize();
}

struct stat attributesFor(Inode inode, const NSFileProviderItem* item, Owner owner, Date fallback,
                          std::optional<Date> listingChanged) {
  struct stat attributes {};
  attributes.st_ino = inode;
  attributes.st_uid = owner.uid;
  attributes.st_gid = owner.gid;
  attributes.st_blksize = 4096;
  attributes.st_blocks = 0;  // a file's are the bytes the content cache holds, counted apart
  Date modified = fallback;
  if (item && item->respondsTo(ItemMember::contentModificationDate)) {
    modified = item->contentModificationDate().value_or(fallback);
  }
  if (!item || isFolder(*item)) {
    attributes.st_mode = S_IFDIR | 0555;
    attributes.st_nlink = 2;
    if (listingChanged && *listingChanged > modified) modified = *listingChanged;
  } else {
    attributes.st_mode = S_IFREG | 0444;
    attributes.st_nlink = 1;
    std::int64_t size = 0;
    if (item->respondsTo(ItemMember::documentSize)) size = item->documentSize().value_or(0);
    attributes.st_size = size < 0 ? 0 : size;
  }
  attributes.st_mtim = attributes.st_ctim = attributes.st_atim = timespecOf(modified);
  return attributes;
}

}  // namespace NorvaneFiles::mount
