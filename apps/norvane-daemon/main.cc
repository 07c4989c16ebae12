// norvane-daemon: the reference daemon. Serves one folder as the tree to the Norvane
// file-provider extension, on 127.0.0.1, until SIGINT or SIGTERM.
//
//   norvane-daemon --origin DIR [--port N] [--throttle BYTES_PER_SECOND] [--cache-max BYTES]
//                  [--state FILE] [--journal-size N]
//
// Once it answers requests it prints "listening on 127.0.0.1:PORT" on standard output; log
// records go to standard error. Exit status: 0 after a clean stop, 1 when it cannot start, 2 for
// a usage error.
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>

#include "daemon.h"
#include "daemon/configuration.h"
#include "daemon_log.h"
#include "platform/log.h"

using namespace NorvaneDaemon;

int main(int argc, char** argv) {
  CLI::App app("norvane-daemon: serve a folder to the Norvane file-provider extension");
  app.set_version_flag("--version", "norvane-daemon " NORVANE_VERSION,
                       "print the version and exit");
  DaemonOptions options;
  std::string origin;
  app.add_option("--origin", origin, "the folder to serve")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--port", options.port, "the TCP port on 127.0.0.1 (0: the system picks)");
  app.add_option("--throttle", options.bytesPerSecond, "copy fetched files at most this fast")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--cache-max", options.cacheMaxBytes,
                 "keep at most this many bytes of fetched copies (default 10 GiB)")
      ->check(CLI::NonNegativeNumber);
  std::string state;
  app.add_option("--state", state,
                 "keep the state (anchors, journal, snapshot) in this database file (default: "
                 "state-DEVICE-INODE.db beside the configuration file)");
  app.add_option("--journal-size", options.journalCapacity,
                 "keep the last N changes; an anchor older than them is expired (default 4096)")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  options.origin = origin;
  options.statePath = state;

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(NorvaneFiles::makeLogFormatter());
  NorvaneFiles::logDestination().add_sink(sink);
  spdlog::logger* log = &NorvaneDaemon::daemonLog();

  // Every thread inherits this mask, so the signals reach only the sigwait below. A shell
  // starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Daemon> daemon;
  try {
    daemon = std::make_unique<Daemon>(options, NorvaneFiles::currentHomeDirectory());
  } catch (const std::exception& error) {
    log->error("cannot start: {}", error.what());
    return 1;
  }
  log->info("serving {} on 127.0.0.1:{}", options.origin.string(), daemon->port());
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(daemon->port()));
  std::fflush(stdout);

  std::thread serving([&] { daemon->run(); });
  int received = 0;
  sigwait(&stopping, &received);
  log->info("stopping on signal {}", received);
  daemon->stop();
  serving.join();
  daemon.reset();
  log->info("stopped");
  return 0;
}
