/*
 * Formats byte counts, rates and progress as short texts, and keeps one such text on the
 * terminal's current line. Both progressBarText forms end in the one taking plain figures, which
 * needs no terminal. ProgressBar adds the drawing and remembers whether a bar is on screen, so
 * that erasing is harmless when there is none.
 */
#include "progress_bar.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

namespace NorvaneFiles::console {
namespace {

constexpr const char* kByteUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};

// The value divided by 1000 until under 1000 (or out of units), and the unit it is then in.
std::pair<double, const char*> scaled(std::int64_t count) {
  double value = static_cast<double>(count);
  std::size_t unit = 0;
  // 12300000 is divided twice and gives 12.3 and "MB". The second condition keeps the index inside
  // the table.
  while (value >= 1000 && unit + 1 < std::size(kByteUnits)) {
    value /= 1000;
    ++unit;
  }
  return {value, kByteUnits[unit]};
}

}  // namespace

std::string humanBytes(std::int64_t bytes) {
  // Below 1000 the count is exact and has no decimals, unlike in humanRate.
  if (bytes < 1000) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
  auto [value, unit] = scaled(bytes);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

std::string humanRate(std::int64_t bytesPerSecond) {
  auto [value, unit] = scaled(std::max<std::int64_t>(bytesPerSecond, 0));
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s/s", value, unit);
  return text;
}

std::string progressBarText(const ProgressFigures& figures, int width) {
  const std::int64_t total = figures.total;
  double fraction = total > 0 ? static_cast<double>(figures.done) / static_cast<double>(total) : 0;
  // A `done` beyond the total shows as full, a negative one as empty. Unclamped, one of the two
  // string lengths below would be negative and turn into a huge size.
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Truncated, not rounded, so that 999 of 1000 at width 30 shows 29 marks and 99%, not a finished
  // bar.
  const int filled = static_cast<int>(fraction * width);
  std::string text = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
  char percent[16];
  std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100));
  text += percent;
  if (figures.showBytes) {
    text += "  " + humanBytes(figures.done) + " of " +
            (total > 0 ? humanBytes(total) : std::string("unknown"));
  }
  if (figures.bytesPerSecond) text += "  " + humanRate(*figures.bytesPerSecond);
  if (figures.secondsLeft && std::isfinite(*figures.secondsLeft)) {
    char left[32];
    std::snprintf(left, sizeof left, "  %.0f s left", std::max(*figures.secondsLeft, 0.0));
    text += left;
  }
  return text;
}

std::string progressBarText(const NSProgress& progress, int width) {
  // showBytes stays false, so the counts appear only as a percentage.
  return progressBarText({.done = progress.completedUnitCount(),
                          .total = progress.totalUnitCount(),
                          .bytesPerSecond = progress.throughput(),
                          .secondsLeft = progress.estimatedTimeRemaining()},
                         width);
}

ProgressBar::ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { erase(); }

void ProgressBar::draw(const NSProgress& progress) {
  if (!shown_) return;
  // Returns to the first column and clears to the line's end, so a shorter text leaves no remains
  // of a longer one. Without a line feed, the next draw lands on the same line.
  std::fprintf(stderr, "\r\033[K%s", progressBarText(progress).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::erase() {
  // Makes a second call, such as the destructor's after an explicit erase, write nothing.
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace NorvaneFiles::console
