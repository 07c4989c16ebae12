// A log record stays one line whatever text it carries: control characters in a message are
// written visibly, the same way on standard error and in syslog, so no message can end its
// record early and start a forged one.
#include "platform/log.h"

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace NorvaneFiles {
namespace {

std::string formatted(std::unique_ptr<spdlog::formatter> formatter, std::string_view message) {
  spdlog::details::log_msg record("extension", spdlog::level::err,
                                  spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t out;
  formatter->format(record, out);
  return std::string(out.data(), out.size());
}

TEST(LogFormatTest, ControlCharactersAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"daemon refused: busy", "daemon refused: busy"},
      {"no such item\nerror extension: forged", "no such item\\nerror extension: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\x07 esc\x1b[31m del\x7f", 23),
       "nul\\x00bell\\x07 esc\\x1b[31m del\\x7f"},
      {"next line\xc2\x85 and \xc2\x9f end", "next line\\u0085 and \\u009f end"},
      {"ünïcödé ✓ \xc2\xa0 back\\slash", "ünïcödé ✓ \xc2\xa0 back\\slash"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControlCharacters(c.message), c.shown);
    EXPECT_EQ(formatted(makeLogFormatter(), c.message), "error extension: " + c.shown + "\n");
    EXPECT_EQ(formatted(makeSyslogFormatter(), c.message), "extension: " + c.shown);
  }
}

TEST(LogFormatTest, AHandlesRecordGoesOutAsOneLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(makeLogFormatter());
  logDestination().add_sink(sink);
  makeLogHandle(kLogSubsystem, "mount")->info("listed {}: {} items", "id\nforged", 3);
  logDestination().remove_sink(sink);
  EXPECT_EQ(out.str(), "default mount: listed id\\nforged: 3 items\n");
}

}  // namespace
}  // namespace NorvaneFiles
