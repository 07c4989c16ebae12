/*
 * Gathers the process's log output as formatted text lines through a sink added to the shared log
 * destination. Construction attaches the sink and destruction detaches it; in between, each record
 * is formatted under the sink's mutex, and records() copies the list under that same mutex.
 */
#include "support/log_capture.h"

#include <mutex>

#include "platform/log.h"

namespace NorvaneFiles::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    // The formatted text loses its trailing line ends, so "a\r\n" is kept as "a" and tests can
    // compare whole lines.
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    records_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;  // guarded by the base sink's mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // The formatter goes in before the sink is attached, so no record is formatted with spdlog's
  // default pattern.
  sink_->set_formatter(makeLogFormatter());
  logDestination().add_sink(sink_);
}

LogCapture::~LogCapture() { logDestination().remove_sink(sink_); }

std::vector<std::string> LogCapture::records() const { return sink_->records(); }

}  // namespace NorvaneFiles::testing
