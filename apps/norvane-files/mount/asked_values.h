// AskedValues: keeps an attribute value that changes all the time (the root's status) steady
// between the two calls a program makes to read it: getxattr with no buffer to learn its size,
// then getxattr with a buffer of that size. Were the value made again for the second call, one
// that grew meanwhile would fail it with ERANGE (getfattr gives up then). So the value told to a
// process's size query is remembered for a short while and given to that process's next read;
// any other read gets a value made then.
//
// Thread-safe: a mutex guards the remembered values.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace NorvaneFiles::mount {

class AskedValues {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a size query's value waits for its read.
  static constexpr std::chrono::seconds kKept{2};

  // The value to answer `process` with: for a size query (`sizeOnly`), one made by `make` and
  // remembered; for a read, the one its size query was told if that was less than kKept ago,
  // else one made by `make`.
  std::string value(pid_t process, bool sizeOnly, Clock::time_point now,
                    const std::function<std::string()>& make);

 private:
  std::mutex mutex_;
  std::map<pid_t, std::pair<std::string, Clock::time_point>> told_;  // guarded by mutex_
};

}  // namespace NorvaneFiles::mount
