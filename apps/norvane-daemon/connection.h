// Connection: one client's TCP connection, from the daemon's side. The client sends one request
// line; the daemon answers with any number of lines and closes. Every wait on the connection
// also ends when the daemon stops.
//
// A connection holds one of the daemon's bounded slots, so no client may keep it idle: the
// request must be complete within `idleTimeout` of the connection's start, and an answer whose
// bytes the client stops taking is given up once none have gone for `idleTimeout`.
//
// Used by the one thread that serves the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/unique_fd.h"
#include "stop_signal.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

namespace json = boost::json;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kIdleTimeout = std::chrono::seconds(30);

  // REQUIRES: `socket` is non-blocking; `stop` outlives the connection; idleTimeout > 0.
  Connection(UniqueFd socket, const StopSignal& stop, Clock::duration idleTimeout = kIdleTimeout);

  // When the request must have come: `idleTimeout` after the connection started.
  Clock::time_point requestDeadline() const { return started_ + idleTimeout_; }

  enum class ReadResult { line, closed, tooLong };
  // Reads the request line (without its line feed). `closed`: the client closed, or the daemon
  // stops, or nothing complete came before `deadline`. `tooLong`: more than `maxLength` bytes
  // came without a line feed; at most `maxLength` bytes are ever held, and at most one more is
  // read. Bytes after the line are never read.
  ReadResult readRequestLine(std::string& line, std::size_t maxLength, Clock::time_point deadline);

  // Sends one answer as a line of compact JSON. False once the client is gone, or has taken
  // nothing for `idleTimeout` while the line waited.
  bool send(const json::object& answer);

  // Whether the client has closed or shut down its side, or the daemon stops: nobody will read
  // what comes next.
  bool abandoned();

  // Waits until `deadline`; false as soon as the connection is abandoned.
  bool waitUntil(Clock::time_point deadline);

 private:
  // Polls the socket for `events` and the stop signal, at most until `deadline`. Gives the
  // socket's events, 0 on timeout, -1 when the daemon stops.
  int poll(short events, std::optional<Clock::time_point> deadline);

  UniqueFd socket_;
  const StopSignal& stop_;
  const Clock::duration idleTimeout_;
  const Clock::time_point started_;
  bool gone_ = false;
};

}  // namespace NorvaneDaemon
