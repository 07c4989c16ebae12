// Records what the process logs while the object lives: one "LEVEL CATEGORY: MESSAGE" line per
// record, as the host's sinks print them. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace NorvaneFiles::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> records() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace NorvaneFiles::testing
