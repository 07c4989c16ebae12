// Daemon: the whole reference daemon for one origin folder. Building one takes the lock of its
// state (see HolderLock) and opens it (see StateStore), scans the origin and journals what
// changed since the state was written, listens
// on 127.0.0.1, makes a fresh token and writes the configuration file under the home
// directory; run() serves until stop(), which removes the configuration file and ends every
// connection (a fetch under way stops and leaves no temporary file).
//
// Threads: construct on one thread and call run() on one thread; stop() may be called from any
// thread, also before run().
//
// A state that another daemon holds, or that cannot be used, leaves the daemon serving from
// memory only, as a new instance (logged); it never keeps the daemon from starting, except
// when the folder given for it does not exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cache_folder.h"
#include "configuration_file.h"
#include "fetcher.h"
#include "holder_lock.h"
#include "server.h"
#include "service.h"
#include "state_store.h"
#include "stop_signal.h"
#include "tree.h"

namespace NorvaneDaemon {

struct DaemonOptions {
  std::filesystem::path origin;
  std::uint16_t port = 0;           // 0: the system picks
  std::int64_t bytesPerSecond = 0;  // fetch throttle; 0: none
  std::size_t journalCapacity = 4096;
  // The state database; empty: defaultStatePath() under the home, its folder made private.
  std::filesystem::path statePath;
  std::size_t maxConnections = 64;
  std::int64_t cacheMaxBytes = CacheFolder::kDefaultMaxBytes;
  // A connection whose client takes no bytes of an answer for this long is closed.
  std::chrono::steady_clock::duration idleTimeout = Connection::kIdleTimeout;
  // A connection whose first request is not complete this long after it opened is closed.
  std::chrono::steady_clock::duration firstRequestTimeout = Connection::kFirstRequestTimeout;
};

class Daemon {
 public:
  // Throws std::system_error or std::runtime_error when it cannot start.
  Daemon(const DaemonOptions& options, const std::filesystem::path& home);

  std::uint16_t port() const { return server_.port(); }
  const std::filesystem::path& configurationPath() const { return configuration_->path(); }
  std::filesystem::path cachePath() const { return cache_.path(); }
  // Whether the state outlives the daemon (see Tree::keepsState()).
  bool keepsState() { return tree_.keepsState(); }

  // Serves until stop(); then writes what the state store does not hold yet and closes it, its
  // log folded into the database file.
  void run();
  void stop() noexcept;

 private:
  StopSignal stop_;
  std::unique_ptr<HolderLock> lock_;   // held while store_ is open
  std::unique_ptr<StateStore> store_;  // made while tree_ is, which uses it; none without lock_
  Tree tree_;
  CacheFolder cache_;
  Fetcher fetcher_;
  Server server_;
  Service service_;
  std::unique_ptr<ConfigurationFile> configuration_;
};

}  // namespace NorvaneDaemon
