#include "daemon.h"

#include <functional>

#include "daemon_log.h"
#include "private_folder.h"
#include "random_text.h"
#include "state_location.h"

namespace NorvaneDaemon {
namespace {

// 256 bits for the token.
constexpr std::size_t kTokenBytes = 32;

// The origin's tree, going on from its state; `store` is made on the way.
Tree openTree(const DaemonOptions& options, const std::filesystem::path& home,
              std::unique_ptr<StateStore>& store) {
  Origin origin(options.origin);
  std::filesystem::path path = options.statePath;
  std::function<void()> prepareFolder;
  if (path.empty()) {
    path = defaultStatePath(home, origin.identity());
    prepareFolder = [home, folder = path.parent_path()] { makePrivateFolder(home, folder); };
  }
  store = std::make_unique<StateStore>(path, origin.identity(), options.journalCapacity,
                                       std::move(prepareFolder));
  return Tree(std::move(origin), *store, options.journalCapacity);
}

}  // namespace

Daemon::Daemon(const DaemonOptions& options, const std::filesystem::path& home)
    : tree_(openTree(options, home, store_)),
      cache_(home, options.cacheMaxBytes),
      fetcher_(tree_, cache_, options.bytesPerSecond),
      server_(options.port, options.maxConnections,
              {options.firstRequestTimeout, options.idleTimeout}, stop_),
      service_(tree_, fetcher_, randomHex(kTokenBytes)) {
  // Written last: a client that finds the file finds a daemon ready to answer.
  configuration_ = std::make_unique<ConfigurationFile>(home, server_.port(), service_.token());
}

void Daemon::run() {
  server_.run([this](Connection& connection) { service_.serve(connection); });
  try {
    tree_.persist();
  } catch (const std::exception& error) {
    // The next start's scan finds what is not written.
    daemonLog().error("state {}: cannot write: {}", store_->path().string(), error.what());
  }
}

void Daemon::stop() noexcept {
  // Clients that come after this find no daemon rather than a closing one.
  configuration_->remove();
  stop_.stop();
}

}  // namespace NorvaneDaemon
