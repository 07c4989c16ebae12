// The console's progress bar for a download: one line on standard error, redrawn in place.
// The console thread polls the progress object and redraws; nothing else writes the line.
// The bar's text, and the sizes and rates in it, come from pure functions that the status view
// shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/progress.h"

namespace NorvaneFiles::console {

// A byte count in decimal units: "512 B", "12.3 MB", "5.0 GB". Negative counts show as 0 B.
std::string humanBytes(std::int64_t bytes);
// A rate in decimal units, one decimal always: "500.0 B/s", "1.5 MB/s".
std::string humanRate(std::int64_t bytesPerSecond);

// What a bar shows: `done` of `total` units, the rate and the time left once known. With
// `showBytes`, the units are bytes and the bar says how many of how many ("1.0 MB of 2.0 MB").
struct ProgressFigures {
  std::int64_t done = 0;
  std::int64_t total = 0;  // 0 or less: unknown, the bar stays empty
  std::optional<std::int64_t> bytesPerSecond;
  std::optional<double> secondsLeft;  // shown only when finite
  bool showBytes = false;
};

// "[##########----------]  50%", then "  1.0 MB of 2.0 MB" with showBytes, then
// "  1.5 MB/s" and "  3 s left" once known.
std::string progressBarText(const ProgressFigures& figures, int width = 30);
// The bar's text for a progress object, for example
// "[##########----------]  50%  1.5 MB/s  3 s left" (rate and time only once known).
std::string progressBarText(const NSProgress& progress, int width = 30);

// Draws the bar on standard error while it is a terminal; does nothing otherwise.
class ProgressBar {
 public:
  ProgressBar();
  ~ProgressBar();  // erases the bar
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool shown() const { return shown_; }
  void draw(const NSProgress& progress);
  void erase();

 private:
  bool shown_;
  bool drawn_ = false;
};

}  // namespace NorvaneFiles::console
