// norvane-files: the extension host. It plays the file-provider service: creates the extension
// for one domain, calls one operation as the service would, and prints every call that the
// extension makes back, one line of JSON each. Log records go to standard error.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <CLI/CLI.hpp>

#include "command.h"
#include "platform/log.h"

using namespace NorvaneFiles;

int main(int argc, char** argv) {
  CLI::App app("norvane-files: call the Norvane file-provider extension as the service would");
  app.require_subcommand(1);
  bool useSyslog = false;
  std::string domain = "norvane";
  app.add_flag("--syslog", useSyslog, "send log records to syslog instead of standard error");
  app.add_option("--domain", domain, "the domain the extension is created for");

  console::Command selected;
  console::addItemCommand(app, selected);
  console::addListCommand(app, selected);
  console::addChangesCommand(app, selected);
  console::addAnchorCommand(app, selected);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }

  std::shared_ptr<spdlog::sinks::sink> sink;
  if (useSyslog) {
    sink = std::make_shared<spdlog::sinks::syslog_sink_mt>("norvane-files", 0, LOG_USER, false);
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  sink->set_formatter(makeLogFormatter());
  logDestination().add_sink(sink);

  Extension extension(NSFileProviderDomain{domain, domain});
  return selected(extension);
}
