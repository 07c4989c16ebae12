// Connection: one client's TCP connection, from the daemon's side. The client sends one request
// line; the daemon answers with any number of lines and closes. Every wait on the connection
// also ends when the daemon stops.
//
// A connection holds one of the daemon's bounded slots (see ConnectionSlots), so no client may
// keep it idle: the request must be complete within the first-request timeout of the
// connection's start (a few seconds: a client sends its request as soon as it connects), and an
// answer whose bytes the client stops taking is given up once none have gone for the idle
// timeout.
//
// Used by the one thread that serves the connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "connection_slots.h"
#include "platform/json.h"
#include "platform/unique_fd.h"
#include "stop_signal.h"

namespace NorvaneDaemon {

using NorvaneFiles::UniqueFd;

namespace json = boost::json;

// How long a connection may wait for its client.
struct ConnectionTimeouts {
  static constexpr std::chrono::steady_clock::duration kFirstRequest = std::chrono::seconds(5);
  static constexpr std::chrono::steady_clock::duration kIdle = std::chrono::seconds(30);
  std::chrono::steady_clock::duration firstRequest = kFirstRequest;
  std::chrono::steady_clock::duration idle = kIdle;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  using Timeouts = ConnectionTimeouts;
  static constexpr Clock::duration kIdleTimeout = ConnectionTimeouts::kIdle;
  static constexpr Clock::duration kFirstRequestTimeout = ConnectionTimeouts::kFirstRequest;

  // `slot` is given up before the socket closes.
  // REQUIRES: `socket` is non-blocking; `stop` outlives the connection; both timeouts > 0.
  Connection(UniqueFd socket, const StopSignal& stop, Timeouts timeouts = {},
             ConnectionSlots::Slot slot = {});

  // When the request must have come: the first-request timeout after the connection started.
  Clock::time_point requestDeadline() const { return started_ + timeouts_.firstRequest; }

  enum class ReadResult { line, closed, tooLong };
  // Reads the request line (without its line feed). Once it has come, the connection keeps its
  // slot: it is answered at once, and a wrong token ends it. `closed`: the client closed, or the
  // daemon stops, or nothing complete came before `deadline`. `tooLong`: more than `maxLength`
  // bytes came without a line feed; at most `maxLength` bytes are ever held, and at most one more
  // is read. Bytes after the line are never read.
  ReadResult readRequestLine(std::string& line, std::size_t maxLength, Clock::time_point deadline);

  // Sends one answer as a line of compact JSON. False once the client is gone, or has taken
  // nothing for the idle timeout while the line waited.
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
  ConnectionSlots::Slot slot_;  // declared after socket_: given up before the socket closes
  const StopSignal& stop_;
  const Timeouts timeouts_;
  const Clock::time_point started_;
  bool gone_ = false;
};

}  // namespace NorvaneDaemon
