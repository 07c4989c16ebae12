#include "mount/delivery_intake.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "mount/mount_log.h"
#include "platform/file_copy.h"

namespace NorvaneFiles::mount {

void DeliveryIntake::receive(const std::shared_ptr<InFlightFetch>& fetch, Delivery delivery) {
  if (!delivery.staged) return concluded_(fetch, std::nullopt, delivery.error);
  CachedItem& item = *fetch->item;
  {
    std::lock_guard lock(locks_.state);
    if (item.takingIn) {
      item.toTakeIn.emplace_back(fetch, std::move(delivery));
      return;
    }
    item.takingIn = true;
  }
  std::shared_ptr<InFlightFetch> next = fetch;
  for (;;) {
    takeIn(next, std::move(delivery));
    std::lock_guard lock(locks_.state);
    if (item.toTakeIn.empty()) {
      item.takingIn = false;
      return;
    }
    std::tie(next, delivery) = std::move(item.toTakeIn.front());
    item.toTakeIn.pop_front();
  }
}

void DeliveryIntake::takeIn(const std::shared_ptr<InFlightFetch>& fetch, Delivery delivery) {
  CachedItem& item = *fetch->item;
  FreshChanges* fresh = fetch->checked ? nullptr : fresh_.load();
  bool mustCheck = false;
  if (fresh) {
    std::lock_guard lock(locks_.state);
    mustCheck = fetch->generation == item.generation && joinsOlderBytes(*fetch, delivery);
  }
  if (mustCheck) {
    // The bytes present may be of another version than these: take these once the changes up
    // to now are applied, which drops the item's bytes (these with them) if it changed.
    fetch->checked = true;
    fresh->afterFreshChanges([this, fetch, delivery = std::move(delivery)](bool applied) {
      workers_.async([this, fetch, delivery, applied]() mutable {
        if (!applied) {
          std::error_code ignored;
          std::filesystem::remove(*delivery.staged, ignored);
          delivery = Delivery{std::nullopt, {}, delivery.size, EIO};
        }
        receive(fetch, std::move(delivery));
      });
    });
    return;
  }
  bool adopted = false;
  auto [added, error] = intake(*fetch, delivery, adopted);
  std::error_code ignored;
  if (!adopted) std::filesystem::remove(*delivery.staged, ignored);
  concluded_(fetch, added, error);
}

bool DeliveryIntake::joinsOlderBytes(const InFlightFetch& fetch, const Delivery& delivery) const {
  const CachedItem& item = *fetch.item;
  if (item.present.empty() || !item.data) return false;
  if (delivery.size && *delivery.size != item.size) return false;  // the bytes are dropped
  // Even a window from the first byte that replaces every byte present is asked about: the
  // kernel may hold pages of those bytes, which only a reported change takes away.
  return true;
}

std::pair<std::optional<ByteRange>, int> DeliveryIntake::intake(const InFlightFetch& fetch,
                                                                const Delivery& delivery,
                                                                bool& adopted) {
  CachedItem& item = *fetch.item;
  std::shared_ptr<UniqueFd> data;
  std::uint64_t dataVersion;
  bool resized;
  {
    std::lock_guard lock(locks_.state);
    if (fetch.generation != item.generation || !item.data) return {std::nullopt, 0};
    data = item.data;
    dataVersion = item.dataVersion;
    resized = delivery.size && *delivery.size != item.size;
  }
  if (resized) {
    // The item is not the one the bytes were kept for: its contents changed.
    std::lock_guard disk(locks_.disk);
    std::lock_guard lock(locks_.state);
    if (fetch.generation == item.generation) {
      items_.drop(item);
      item.size = *delivery.size;
    }
    return {std::nullopt, 0};
  }
  if (auto added = adopt(fetch, delivery)) {
    adopted = true;
    return {added, 0};
  }
  auto [added, error] = take(fetch, delivery, data->get());
  std::lock_guard lock(locks_.state);
  if (added && fetch.generation == item.generation && item.dataVersion == dataVersion) {
    item.present.insert(*added);
  } else {
    added.reset();  // copied into a data file that is no longer the item's
  }
  return {added, error};
}

std::pair<std::optional<ByteRange>, int> DeliveryIntake::take(const InFlightFetch& fetch,
                                                              const Delivery& delivery, int data) {
  ByteRange range{std::max(delivery.range.start, fetch.range.start),
                  std::min(delivery.range.end, fetch.range.end)};
  if (range.empty()) return {std::nullopt, 0};
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged) {
    int error = errno;
    mountLog().error("cannot open the fetched file {}: {}", delivery.staged->string(),
                     std::strerror(error));
    return {std::nullopt, error == EMFILE || error == ENFILE ? error : EIO};
  }
  std::vector<ByteRange> missing;
  {
    std::lock_guard lock(locks_.state);
    missing = fetch.item->present.missing(range);
  }
  try {
    for (const ByteRange& gap : missing) {
      std::int64_t copied = copyMakingRoom(staged.get(), data, gap);
      if (copied < gap.length()) {
        range.end = gap.start + copied;  // the staging file ended early
        break;
      }
    }
  } catch (const FileCopyError& error) {
    mountLog().error("cannot keep the bytes of {}: {}", fetch.item->identifier.rawValue(),
                     error.what());
    // What the copy wrote before it failed is not recorded: give its room back (a full disk is
    // the usual failure), leaving the bytes that were present before. No other delivery of the
    // item writes meanwhile: they are taken in one at a time.
    for (const ByteRange& gap : missing) {
      ::fallocate(data, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, gap.start, gap.length());
    }
    return {std::nullopt, error.code().value()};
  }
  return {range, 0};
}

std::int64_t DeliveryIntake::copyMakingRoom(int from, int to, ByteRange gap) {
  try {
    return copyBytes_(from, to, gap.start, gap.length());
  } catch (const FileCopyError& error) {
    SpaceKeeper* keeper = keeper_.load();
    if (error.code().value() != ENOSPC || !keeper || !keeper->makeRoom(gap.length())) throw;
  }
  return copyBytes_(from, to, gap.start, gap.length());
}

std::optional<ByteRange> DeliveryIntake::adopt(const InFlightFetch& fetch,
                                               const Delivery& delivery) {
  if (!fetch.fromStart || delivery.range.start != 0 || delivery.range.end < fetch.range.end) {
    return std::nullopt;
  }
  CachedItem& item = *fetch.item;
  UniqueFd staged(::open(delivery.staged->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  std::lock_guard disk(locks_.disk);
  std::lock_guard lock(locks_.state);
  // Bytes present past the delivery would be lost with the old data file: copy instead.
  if (!staged || fetch.generation != item.generation ||
      (!item.present.empty() && item.present.ranges().back().end > delivery.range.end) ||
      ::ftruncate(staged.get(), item.size) != 0) {
    return std::nullopt;
  }
  if (item.pendingRename) ::unlink(item.pendingRename->c_str());
  item.pendingRename = *delivery.staged;
  item.data = std::make_shared<UniqueFd>(std::move(staged));
  ++item.dataVersion;
  ByteRange added{0, delivery.range.end};
  item.present.insert(added);
  return added;
}

}  // namespace NorvaneFiles::mount
