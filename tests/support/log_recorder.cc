#include "support/log_recorder.h"

#include <spdlog/sinks/base_sink.h>
#include <mutex>

#include "platform/log.h"

namespace NorvaneFiles::testing {

class LogRecorder::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::string level = message.level == spdlog::level::info  ? "default"
                        : message.level == spdlog::level::err ? "error"
                                                              : "other";
    records_.push_back(level + " " + std::string(message.payload.begin(), message.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;  // guarded by base_sink's mutex_
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) { logDestination().add_sink(sink_); }

LogRecorder::~LogRecorder() { logDestination().remove_sink(sink_); }

std::vector<std::string> LogRecorder::records() const { return sink_->records(); }

}  // namespace NorvaneFiles::testing
