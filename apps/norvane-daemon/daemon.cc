#include "daemon.h"

#include <functional>
#include <optional>
#include <system_error>

#include "daemon_log.h"
#include "holder_lock.h"
#include "private_folder.h"
#include "random_text.h"
#include "state_location.h"

namespace NorvaneDaemon {
namespace {

// 256 bits for the token.
constexpr std::size_t kTokenBytes = 32;

// Why the state at `path` cannot be this daemon's, when it cannot; `lock` holds it otherwise.
// Throws std::system_error when the state's folder does not exist.
std::optional<std::string> lockState(const std::filesystem::path& path,
                                     std::unique_ptr<HolderLock>& lock) {
  try {
    lock = std::make_unique<HolderLock>(path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) throw;
    return std::string("cannot be locked (") + error.what() + ")";
  }
  if (lock->held()) return std::nullopt;
  std::optional<pid_t> holder = lock->holder();
  return "is held by " +
         (holder ? "process " + std::to_string(*holder) : std::string("another process")) +
         " (another daemon), which alone writes it";
}

// The origin's tree, going on from its state; `lock` and `store` are made on the way, when the
// state can be this daemon's.
Tree openTree(const DaemonOptions& options, const std::filesystem::path& home,
              std::unique_ptr<HolderLock>& lock, std::unique_ptr<StateStore>& store) {
  Origin origin(options.origin);
  std::filesystem::path path = options.statePath;
  std::function<void()> prepareFolder;
  if (path.empty()) {
    path = defaultStatePath(home, origin.identity());
    prepareFolder = [home, folder = path.parent_path()] { makePrivateFolder(home, folder); };
    prepareFolder();
  }
  if (std::optional<std::string> why = lockState(path, lock)) {
    std::string instance = Tree::newInstance();
    daemonLog().error(
        "state {} {}: serving from memory only, as new instance {}; nothing outlives this "
        "daemon",
        path.string(), *why, instance);
    return Tree(std::move(origin), std::move(instance), options.journalCapacity);
  }
  store = std::make_unique<StateStore>(path, origin.identity(), options.journalCapacity,
                                       std::move(prepareFolder));
  store->writeOnlyWhile([held = lock.get()] { return held->keep(); });
  return Tree(std::move(origin), *store, options.journalCapacity);
}

}  // namespace

Daemon::Daemon(const DaemonOptions& options, const std::filesystem::path& home)
    : tree_(openTree(options, home, lock_, store_)),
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
  tree_.closeState();
}

void Daemon::stop() noexcept {
  // Clients that come after this find no daemon rather than a closing one.
  configuration_->remove();
  stop_.stop();
}

}  // namespace NorvaneDaemon
