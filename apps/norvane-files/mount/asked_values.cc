#include "mount/asked_values.h"

namespace NorvaneFiles::mount {

std::string AskedValues::value(pid_t process, bool sizeOnly, Clock::time_point now,
                               const std::function<std::string()>& make) {
  std::lock_guard lock(mutex_);
  // Size queries whose read never came (or went to another process) are forgotten.
  std::erase_if(told_, [now](const auto& entry) { return now - entry.second.second >= kKept; });
  if (!sizeOnly) {
    auto told = told_.find(process);
    if (told != told_.end()) {
      std::string value = std::move(told->second.first);
      told_.erase(told);
      return value;
    }
    return make();
  }
  std::string value = make();
  told_[process] = {value, now};
  return value;
}

}  // namespace NorvaneFiles::mount
