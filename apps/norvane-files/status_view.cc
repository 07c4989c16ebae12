/*
 * Parses a mount's status text and lays it out as lines for a person. parseStatus insists only on
 * a JSON object; the members are judged one at a time when statusViewLines reads them. Lookups
 * hand on null pointers for what is missing or of another type, and the helpers turn those into
 * "unknown" or a shorter line, so one bad member does not spoil the rest. Counts go through
 * countOf and text through shownText, which hold the range checks and the escaping.
 */
#include "status_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "platform/log.h"
#include "progress_bar.h"

namespace NorvaneFiles::console {
namespace {

constexpr int kDownloadBarWidth = 20;

// A count of bytes or items: a whole number, or any other finite number rounded, never negative.
std::optional<std::int64_t> countOf(const json::value* value) {
  // Whole numbers are tried first, because a double cannot hold every integer above 2^53 exactly.
  if (auto whole = asWholeNumber(value)) {
    // A negative count is unknown rather than 0.
    if (*whole < 0) return std::nullopt;
    return whole;
  }
  auto number = asNumber(value);
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  // 2^63 as a double: every double below it fits in the signed 64-bit range.
  constexpr double kPastLargest = 9223372036854775808.0;
  // llround has no defined result beyond the 64-bit range, so 1e19 gives the largest count
  // instead.
  if (*number >= kPastLargest) return std::numeric_limits<std::int64_t>::max();
  return std::llround(*number);
}

// Accepts a null object, so callers can pass on a missing section unchecked.
std::optional<std::int64_t> countOf(const json::object* object, std::string_view key) {
  return object ? countOf(member(*object, key)) : std::nullopt;
}

std::string bytesOrUnknown(std::optional<std::int64_t> bytes) {
  return bytes ? humanBytes(*bytes) : "unknown";
}

// A text member as shown: its control characters escaped; other JSON types as compact JSON.
std::optional<std::string> shownText(const json::value* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (const json::string* text = asString(value)) {
    // Empty text counts as missing, which lets downloadLine fall back from the path to the id.
    if (text->empty()) return std::nullopt;
    return escapeControlCharacters(*text);
  }
  // An anchor sent as the number 1842 still shows as 1842.
  return escapeControlCharacters(json::serialize(*value));
}

std::string cacheLine(const json::object* cache) {
  std::string line = "Cache: " + bytesOrUnknown(countOf(cache, "used"));
  if (auto max = countOf(cache, "max")) line += " of " + humanBytes(*max);
  if (auto minFree = countOf(cache, "minFree")) {
    line += " (minimum free " + humanBytes(*minFree) + ")";
  }
  return line;
}

std::string itemsLine(const json::object* items) {
  std::string counts;
  // A count of 0 is shown and only a missing one is skipped: {"materialized": 4, "pinned": 0}
  // gives "4 materialized, 0 pinned".
  for (const char* kind : {"materialized", "partial", "pinned"}) {
    if (auto count = countOf(items, kind)) {
      if (!counts.empty()) counts += ", ";
      counts += std::to_string(*count) + " " + kind;
    }
  }
  return "Items: " + (counts.empty() ? std::string("unknown") : counts);
}

std::string downloadLine(const json::value& value) {
  // Null when the array's element is not an object; the line then reads "unknown item" with an
  // empty bar.
  const json::object* download = asObject(&value);
  std::string name = "unknown item";
  if (download) {
    if (auto path = shownText(member(*download, "path"))) {
      name = *path;
    } else if (auto id = shownText(member(*download, "id"))) {
      name = "item " + *id;
    }
  }
  ProgressFigures figures;
  figures.showBytes = true;
  figures.done = countOf(download, "done").value_or(0);
  // A missing total becomes 0, which progressBarText shows as "unknown".
  figures.total = countOf(download, "total").value_or(0);
  std::optional<double> rate =
      download ? asNumber(member(*download, "bytesPerSecond")) : std::nullopt;
  // Only a positive rate is used, as it divides the bytes left below.
  if (rate && std::isfinite(*rate) && *rate > 0) {
    // The cap keeps llround within 64 bits.
    figures.bytesPerSecond = std::llround(std::min(*rate, 1e18));
    if (figures.total > 0) {
      // With 1000000 of 4000000 bytes done at 1500000 a second, 3000000 remain and 2 s are left.
      // If `done` exceeds the total, 0 s are left.
      const double left =
          static_cast<double>(std::max<std::int64_t>(figures.total - figures.done, 0));
      figures.secondsLeft = left / *rate;
    }
  }
  return "  " + name + "  " + progressBarText(figures, kDownloadBarWidth);
}

}  // namespace

json::object parseStatus(std::string_view text) {
  json::value value;
  try {
    value = parseJSON(text);
  } catch (const std::exception& error) {
    throw StatusTextError(std::string("the status is not JSON: ") + error.what());
  }
  if (!value.is_object()) throw StatusTextError("the status is not a JSON object");
  // Moves the object out of the local value, which saves a deep copy.
  return std::move(value.as_object());
}

std::string agoText(double seconds) {
  // NaN, infinity and negative times become 0, and the cap keeps the cast in range. The divisions
  // below round down: 119 s is "1 min ago", 7199 s "1 h ago".
  const std::int64_t whole = std::isfinite(seconds) && seconds > 0
                                 ? static_cast<std::int64_t>(std::min(seconds, 1e15))
                                 : 0;
  if (whole < 60) return std::to_string(whole) + " s ago";
  if (whole < 3600) return std::to_string(whole / 60) + " min ago";
  if (whole < 86400) return std::to_string(whole / 3600) + " h ago";
  return std::to_string(whole / 86400) + " d ago";
}

std::vector<std::string> statusViewLines(const json::object& status, double nowSeconds) {
  std::vector<std::string> lines;
  lines.push_back(cacheLine(asObject(member(status, "cache"))));
  lines.push_back(itemsLine(asObject(member(status, "items"))));
  lines.push_back("Pinned, still to download: " +
                  bytesOrUnknown(countOf(member(status, "pinnedBytesMissing"))));
  lines.push_back("Daemon: " + shownText(member(status, "daemon")).value_or("unknown"));
  lines.push_back("Anchor: " + shownText(member(status, "anchor")).value_or("none"));
  auto lastPoll = asNumber(member(status, "lastPoll"));
  // A last poll of 0, or one that is not a number, reads as "never".
  lines.push_back("Last poll: " + (lastPoll && std::isfinite(*lastPoll) && *lastPoll > 0
                                       ? agoText(nowSeconds - *lastPoll)
                                       : std::string("never")));
  const json::array* downloads = asArray(member(status, "downloads"));
  if (!downloads || downloads->empty()) {
    lines.push_back("No downloads.");
  } else {
    lines.push_back("Downloads:");
    for (const json::value& download : *downloads) lines.push_back(downloadLine(download));
  }
  return lines;
}

}  // namespace NorvaneFiles::console
