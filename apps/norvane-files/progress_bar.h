// The console's progress bar for a download: one line on standard error, redrawn in place.
// The console thread polls the progress object and redraws; nothing else writes the line.
#pragma once

#include <string>

#include "platform/progress.h"

namespace NorvaneFiles::console {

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
