#include "platform/log.h"

#include <spdlog/pattern_formatter.h>

namespace NorvaneFiles {
namespace {

// Prints the platform's level names: info records are "default" ones.
class PlatformLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = msg.level == spdlog::level::info    ? "default"
                            : msg.level == spdlog::level::err   ? "error"
                            : msg.level == spdlog::level::warn  ? "warning"
                            : msg.level == spdlog::level::debug ? "debug"
                                                                : "info";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PlatformLevelFlag>();
  }
};

}  // namespace

spdlog::sinks::dist_sink_mt& logDestination() {
  static const auto destination = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return *destination;
}

std::shared_ptr<spdlog::logger> makeLogHandle(const std::string& subsystem,
                                              const std::string& category) {
  // The destination outlives every handle: it is never destroyed before exit.
  static const std::shared_ptr<spdlog::sinks::dist_sink_mt> destination(
      std::shared_ptr<spdlog::sinks::dist_sink_mt>{}, &logDestination());
  auto handle = std::make_shared<spdlog::logger>(category, destination);
  handle->set_level(spdlog::level::trace);
  handle->flush_on(spdlog::level::trace);
  (void)subsystem;  // a Linux log has no subsystem field; the category names the records
  return handle;
}

std::unique_ptr<spdlog::formatter> makeLogFormatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<PlatformLevelFlag>('*').set_pattern("%* %n: %v");
  return formatter;
}

}  // namespace NorvaneFiles
