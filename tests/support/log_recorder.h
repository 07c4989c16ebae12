// Records every log record written while it lives, as "LEVEL MESSAGE" ("default fetch whole
// doc-1", "error daemon unreachable: ..."). Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace NorvaneFiles::testing {

class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> records() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace NorvaneFiles::testing
