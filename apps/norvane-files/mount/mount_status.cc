/*
 * Builds the mount's status text by asking the ledger, the cache bound, the poller and the
 * download list for their figures at the moment of the call. The poller and the pin counter are
 * plugged in later through setters, and until then text() falls back to defaults. Between calls it
 * keeps just a baseline per running download, from which the rate is worked out. One mutex covers
 * the setters and the whole of text().
 */
#include "mount/mount_status.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "platform/json.h"

namespace NorvaneFiles::mount {
namespace {

// An anchor is shown as it is when it is printable text, else as hexadecimal digits.
std::string shownAnchor(const std::string& bytes) {
  // Empty bytes count as printable, so an empty anchor is shown as an empty string.
  bool printable = std::all_of(bytes.begin(), bytes.end(),
                               [](unsigned char byte) { return byte >= 0x20 && byte < 0x7f; });
  if (printable) return bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The byte is unsigned so that the shift gives an index from 0 to 15: 0x9c becomes "9c".
  for (unsigned char byte : bytes) hex += {kHex[byte >> 4], kHex[byte & 15]};
  return hex;
}

}  // namespace

MountStatus::MountStatus(MountState& state, ContentCache& contents, ContentStore& store,
                         const CacheBound& bound)
    : state_(state), contents_(contents), store_(store), bound_(bound) {}

// The poller is not owned: text() dereferences it, so it must stay alive until another pointer, or
// null, replaces it here.
void MountStatus::followPolls(const ChangePoller* poller) {
  std::lock_guard lock(mutex_);
  poller_ = poller;
}

void MountStatus::countPinnedWith(CountPinned count) {
  std::lock_guard lock(mutex_);
  countPinned_ = std::move(count);
}

std::string MountStatus::text() {
  std::lock_guard lock(mutex_);
  const CacheLedger::Totals totals = store_.ledger().totals();
  json::object cache{{"used", totals.allocated},
                     {"max", bound_.limits().max},
                     {"minFree", bound_.limits().minFree}};
  if (auto space = store_.space()) cache["free"] = space->free;
  // Runs with mutex_ held, so the counter must not call back into this object, or it would
  // deadlock.
  const PinSummary pinned = countPinned_ ? countPinned_() : PinSummary{};
  json::object status{
      {"cache", std::move(cache)},
      {"items", json::object{{"materialized", totals.materialized},
                             {"partial", totals.partial},
                             {"pinned", pinned.pinnedFiles}}},
      {"pinnedBytesMissing", pinned.bytesMissing},
      {"measured", bound_.measured()},
  };
  bool answering = poller_ && poller_->answering();
  status["daemon"] = answering ? "reachable" : "unreachable";
  auto anchor = poller_ ? poller_->anchor() : std::nullopt;
  status["anchor"] = anchor ? json::value(shownAnchor(anchor->bytes)) : json::value(nullptr);
  auto polled = poller_ ? poller_->lastAnswer() : std::nullopt;
  status["lastPoll"] =
      polled
          ? json::value(std::chrono::duration_cast<std::chrono::seconds>(polled->time_since_epoch())
                            .count())
          : json::value(nullptr);

  const auto now = std::chrono::steady_clock::now();
  json::array downloads;
  std::unordered_set<std::string> current;
  for (const ContentCache::Download& download : contents_.downloads()) {
    const std::string& id = download.item.rawValue();
    current.insert(id);
    // The first sight of a download stores its baseline and later calls leave it alone. With 1000
    // bytes done at first and 9000 four seconds later, the rate is 8000 / 4 = 2000; a fresh
    // download, or one whose progress fell below its baseline, shows 0.
    auto [first, fresh] = seen_.try_emplace(id, FirstSeen{now, download.done});
    double seconds = std::chrono::duration<double>(now - first->second.at).count();
    std::int64_t rate = 0;
    if (!fresh && seconds > 0 && download.done > first->second.done) {
      rate = static_cast<std::int64_t>(double(download.done - first->second.done) / seconds);
    }
    auto path = state_.pathOf(download.inode);
    downloads.push_back(json::object{{"path", path ? json::value(*path) : json::value(nullptr)},
                                     {"id", id},
                                     {"done", download.done},
                                     {"total", download.total},
                                     {"bytesPerSecond", rate}});
  }
  // Dropping the downloads that ended keeps the map small, and one that starts again under the
  // same identifier is measured from a new baseline.
  std::erase_if(seen_, [&](const auto& entry) { return !current.contains(entry.first); });
  status["downloads"] = std::move(downloads);
  return json::serialize(status);
}

}  // namespace NorvaneFiles::mount
