#include "daemon.h"

#include "random_text.h"

namespace NorvaneDaemon {
namespace {

// 256 bits for the token; 128 bits name this run of the daemon in its anchors.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kInstanceBytes = 16;

}  // namespace

Daemon::Daemon(const DaemonOptions& options, const std::filesystem::path& home)
    : tree_(Origin(options.origin), randomHex(kInstanceBytes), options.journalCapacity),
      cache_(home, options.cacheMaxBytes),
      fetcher_(tree_, cache_, options.bytesPerSecond),
      server_(options.port, options.maxConnections, options.idleTimeout, stop_),
      service_(tree_, fetcher_, randomHex(kTokenBytes)) {
  // Written last: a client that finds the file finds a daemon ready to answer.
  configuration_ = std::make_unique<ConfigurationFile>(home, server_.port(), service_.token());
}

void Daemon::run() {
  server_.run([this](Connection& connection) { service_.serve(connection); });
}

void Daemon::stop() noexcept {
  // Clients that come after this find no daemon rather than a closing one.
  configuration_->remove();
  stop_.stop();
}

}  // namespace NorvaneDaemon
