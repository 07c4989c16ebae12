/*
 * Keeps one replaceable date source behind a mutex and falls back to the system clock.
 */
#include "platform/clock.h"

#include <chrono>
#include <mutex>

namespace NorvaneFiles {
namespace {

std::mutex sourceMutex;
DateSource& currentSource() {
  static DateSource source;  // guarded by sourceMutex
  return source;
}

}  // namespace

Date now() {
  // Copied under the lock but called after it, so a source may itself call setDateSource without
  // deadlock.
  DateSource source;
  {
    std::lock_guard lock(sourceMutex);
    source = currentSource();
  }
  if (source) return source();
  return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
}

void setDateSource(DateSource source) {
  std::lock_guard lock(sourceMutex);
  currentSource() = std::move(source);
}

}  // namespace NorvaneFiles
