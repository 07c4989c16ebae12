// The unified log stand-in. Log handles are spdlog loggers named by their category; every
// handle writes to one process-wide destination, to which the host adds sinks (standard error,
// syslog) and tests add recording sinks. Records carry the level ("default" or "error") and the
// rendered message. All functions are thread-safe.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <memory>
#include <string>
#include <string_view>

namespace NorvaneFiles {

// The one subsystem every program's log handles name.
inline constexpr const char* kLogSubsystem = "org.norvane.files.extension";

// Where every log handle writes. Sinks may be added and removed at any time.
spdlog::sinks::dist_sink_mt& logDestination();

// A new log handle for a subsystem (reverse-DNS) and a category. "default" records are written
// at spdlog's info level, "error" records at its error level.
std::shared_ptr<spdlog::logger> makeLogHandle(const std::string& subsystem,
                                              const std::string& category);

// The formatter the host's sinks use: "LEVEL CATEGORY: MESSAGE", LEVEL being default or error.
// Control characters in the message are escaped (escapeControlCharacters), so that no text can
// end a record early and start a forged one.
std::unique_ptr<spdlog::formatter> makeLogFormatter();
// The same for syslog, which keeps the level itself: "CATEGORY: MESSAGE", no line end.
std::unique_ptr<spdlog::formatter> makeSyslogFormatter();

// Line feed, carriage return and tab as \n, \r, \t; other C0 controls and DEL as \xHH; the C1
// controls (U+0080 to U+009F) as \u00HH. Everything else, backslashes included, is kept.
std::string escapeControlCharacters(std::string_view text);

}  // namespace NorvaneFiles
