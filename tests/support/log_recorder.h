// Records every log record written while it lives (all log handles write to one destination).
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NorvaneFiles::testing {

struct LogRecord {
  std::string level;  // "default" or "error"
  std::string category;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LogRecord> records() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace NorvaneFiles::testing
