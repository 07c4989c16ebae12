// Server: the daemon's listening socket on 127.0.0.1 and the threads that serve connections,
// one thread per connection so that a slow fetch never holds up a lookup. At most
// `maxConnections` hold a slot at once (see ConnectionSlots): when all are taken, the connection
// that has waited longest for its first request gives its slot up; when every slot holds a
// client that sent its request, a new connection gets {"error": "too many connections"} and is
// closed. Each connection is closed once its client stays idle too long (see Connection), so
// idle or trickling clients free their slots.
//
// Threads: construct on one thread, call run() on one thread; stopping goes through the
// StopSignal, from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "connection_slots.h"
#include "platform/unique_fd.h"
#include "stop_signal.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

class Server {
 public:
  using Serve = std::function<void(Connection&)>;

  // Listens at 127.0.0.1:port (0: the system picks one). Throws std::system_error.
  // REQUIRES: `stop` outlives the server.
  Server(std::uint16_t port, std::size_t maxConnections, Connection::Timeouts timeouts,
         const StopSignal& stop);
  ~Server();  // waits for every connection's thread

  std::uint16_t port() const { return port_; }
  // How many waiting connections were shut down to make room for others.
  std::uint64_t evicted() const { return slots_.evicted(); }

  // Accepts connections until the stop signal, serving each with `serve` on a thread of its
  // own; returns once every connection's thread has ended. `serve` must not throw.
  void run(const Serve& serve);

 private:
  void start(UniqueFd socket, const Serve& serve);
  void joinFinished();
  void joinAll();

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  const Connection::Timeouts timeouts_;
  const StopSignal& stop_;
  ConnectionSlots slots_;

  std::mutex mutex_;
  std::map<std::thread::id, std::thread> threads_;  // guarded by mutex_
  std::vector<std::thread::id> finished_;           // guarded by mutex_
};

}  // namespace NorvaneDaemon
