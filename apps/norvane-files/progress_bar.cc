#include "progress_bar.h"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NorvaneFiles::console {
namespace {

std::string humanRate(std::int64_t bytesPerSecond) {
  static constexpr const char* kUnits[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
  double value = static_cast<double>(bytesPerSecond);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

std::string progressBarText(const NSProgress& progress, int width) {
  const std::int64_t total = progress.totalUnitCount();
  const std::int64_t completed = progress.completedUnitCount();
  double fraction = total > 0 ? static_cast<double>(completed) / static_cast<double>(total) : 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * width);
  std::string text = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
  char percent[16];
  std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100));
  text += percent;
  if (auto throughput = progress.throughput()) text += "  " + humanRate(*throughput);
  if (auto remaining = progress.estimatedTimeRemaining(); remaining && std::isfinite(*remaining)) {
    char left[32];
    std::snprintf(left, sizeof left, "  %.0f s left", std::max(*remaining, 0.0));
    text += left;
  }
  return text;
}

ProgressBar::ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { erase(); }

void ProgressBar::draw(const NSProgress& progress) {
  if (!shown_) return;
  std::fprintf(stderr, "\r\033[K%s", progressBarText(progress).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::erase() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace NorvaneFiles::console
