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

// The message with every control character written visibly, so that a record stays one line
// whatever text it carries (a daemon's refusal, an identifier, a path).
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string escaped =
        escapeControlCharacters(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (byte == 0xc2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls (NEL among them ends a line for some readers).
      auto second = static_cast<unsigned char>(text[++at]);
      out += "\\u00";
      out += kHex[second >> 4];
      out += kHex[second & 0xf];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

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
  formatter->add_flag<PlatformLevelFlag>('*').add_flag<EscapedMessageFlag>('V').set_pattern(
      "%* %n: %V");
  return formatter;
}

std::unique_ptr<spdlog::formatter> makeSyslogFormatter() {
  // syslog ends the record itself and keeps the level apart.
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, std::string());
  formatter->add_flag<EscapedMessageFlag>('V').set_pattern("%n: %V");
  return formatter;
}

}  // namespace NorvaneFiles
