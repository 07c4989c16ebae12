// A scripted daemon peer: a real TCP listener on 127.0.0.1 (a port the system picks) that
// writes the configuration file into a test home and plays one script per connection, in the
// order connections arrive. Each connection is served on a thread of its own; everything it
// received is recorded. With no script left, a connection gets its request read and is closed.
//
//   daemon.answer(R"({"item": {...}})" "\n");           // send these bytes, then close
//   daemon.script({Send{"{}\n"}, WaitFor{gate}, Close{}}); // finer control
//   auto request = daemon.request(0);                      // waits for the first request
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/unique_fd.h"
#include "support/gate.h"
#include "support/test_home.h"

namespace NorvaneFiles::testing {

struct Send {
  std::string bytes;
};
struct WaitFor {
  std::shared_ptr<Gate> gate;
};
// Waits until the client closes or shuts down its side of the connection.
struct AwaitClientClose {};
// Closes the connection at once (whatever steps follow are not played).
struct Close {};
using Step = std::variant<Send, WaitFor, AwaitClientClose, Close>;

// One answer as the daemon sends it: compact JSON and a line feed.
inline std::string answerLine(const json::value& answer) { return json::serialize(answer) + "\n"; }

struct Script {
  std::vector<Step> steps;
  bool readRequest = true;  // false: play the steps without reading the request line first
};

class ScriptedDaemon {
 public:
  // Listens and writes {"port": PORT, "token": TOKEN} as the home's configuration file.
  explicit ScriptedDaemon(const TestHome& home, std::string token = "test-token");
  ~ScriptedDaemon();  // stops listening and waits for every connection's thread
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }

  ScriptedDaemon& script(Script script);
  ScriptedDaemon& script(std::vector<Step> steps) { return script(Script{std::move(steps)}); }
  // What every connection gets once the queued scripts are used up (by default: its request is
  // read and the connection closed).
  ScriptedDaemon& otherwise(Script script);
  // The next connection gets these bytes and is closed.
  ScriptedDaemon& answer(std::string bytes) { return script({Send{std::move(bytes)}}); }

  // The index-th request line received (waits for it), as text and parsed.
  std::string requestLine(std::size_t index);
  json::object request(std::size_t index);
  // Connections accepted so far.
  std::size_t connectionCount();

 private:
  void acceptLoop();
  void serve(UniqueFd fd, Script script);

  std::string token_;
  UniqueFd listener_;
  int port_ = 0;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<Script> scripts_;        // guarded by mutex_
  std::size_t nextScript_ = 0;         // guarded by mutex_
  Script otherwise_;                   // guarded by mutex_
  std::size_t connections_ = 0;        // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
  struct Server {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Server> servers_;  // guarded by mutex_; finished ones are joined as we go
};

}  // namespace NorvaneFiles::testing
