/*
 * Keeps log records as separate level, category and message strings rather than formatted lines. A
 * sink attached to the shared log destination for the recorder's lifetime copies each record under
 * its mutex, and records() takes the same mutex to give a copy.
 */
#include "support/log_recorder.h"

#include "platform/log.h"

namespace NorvaneFiles::testing {

class LogRecorder::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Only info and err have names of their own here: a warning or a debug record becomes "other".
    std::string level = msg.level == spdlog::level::info  ? "default"
                        : msg.level == spdlog::level::err ? "error"
                                                          : "other";
    // The message's name and payload are views that last only for this call, so both are copied
    // into strings.
    records_.push_back({level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;  // guarded by the sink's mutex_
};

LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()) { logDestination().add_sink(sink_); }

LogRecorder::~LogRecorder() { logDestination().remove_sink(sink_); }

std::vector<LogRecord> LogRecorder::records() const { return sink_->records(); }

}  // namespace NorvaneFiles::testing
