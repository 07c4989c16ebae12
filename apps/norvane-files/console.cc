/*
 * Turns one command line into one call on the extension and an exit status. Parsing runs the
 * chosen subcommand's callback, which stores its action in `selected`. The log sink and the
 * extension are created only once parsing has succeeded, and the action's result becomes the
 * status.
 */
#include "console.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <CLI/CLI.hpp>

#include "command.h"
#include "platform/log.h"

namespace NorvaneFiles::console {
namespace {

// Sends log records to standard error or syslog while it lives.
class LogSinkScope {
 public:
  explicit LogSinkScope(bool useSyslog) {
    if (useSyslog) {
      // The last argument turns formatting on; without it spdlog's syslog sink ignores the
      // formatter set below and sends the bare message.
      sink_ = std::make_shared<spdlog::sinks::syslog_sink_mt>("norvane-files", 0, LOG_USER, true);
      sink_->set_formatter(makeSyslogFormatter());
    } else {
      sink_ = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      sink_->set_formatter(makeLogFormatter());
    }
    logDestination().add_sink(sink_);
  }
  ~LogSinkScope() { logDestination().remove_sink(sink_); }
  LogSinkScope(const LogSinkScope&) = delete;
  LogSinkScope& operator=(const LogSinkScope&) = delete;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace

int runConsole(int argc, const char* const* argv) {
  CLI::App app("norvane-files: call the Norvane file-provider extension as the service would");
  app.require_subcommand(1);
  app.fallthrough();  // --syslog and --domain may follow the command
  bool useSyslog = false;
  std::string domain = "norvane";
  app.add_flag("--syslog", useSyslog, "send log records to syslog instead of standard error");
  app.add_option("--domain", domain, "the domain the extension is created for");
  app.set_version_flag("--version", "norvane-files " NORVANE_VERSION, "print the version and exit");

  Command selected;
  addItemCommand(app, selected);
  addCreateCommand(app, selected);
  addModifyCommand(app, selected);
  addDeleteCommand(app, selected);
  addFetchCommand(app, selected);
  addListCommand(app, selected);
  addChangesCommand(app, selected);
  addAnchorCommand(app, selected);
  addMountCommand(app, selected);
  addPinCommand(app, selected);
  addUnpinCommand(app, selected);
  addEvictCommand(app, selected);
  addStatusCommand(app, selected);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version requests also arrive as ParseError, with code 0. Any other code, such as
    // CLI11's 106 for a missing subcommand, becomes 2, apart from the 1 that an action returns.
    return app.exit(error) == 0 ? 0 : 2;
  }

  // Declared before the extension, so destroyed after it: records logged while the extension is
  // torn down still reach the sink.
  LogSinkScope logging(useSyslog);
  Extension extension(NSFileProviderDomain{domain, domain});
  return selected(extension);
}

}  // namespace NorvaneFiles::console
