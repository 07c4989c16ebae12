// A raw client of the daemon protocol for tests: a real TCP connection to 127.0.0.1 that sends
// whatever line a test wants and reads the answers line by line, with nothing of the daemon
// link in between.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);  // throws std::runtime_error when nothing answers

  // Sends the bytes as they are (a test adds the line feed).
  void send(const std::string& bytes);
  // The next line without its line feed; nothing once the daemon closed the connection.
  std::optional<std::string> readLine();
  // The next line parsed as a JSON object; fails the test when it is not one.
  std::optional<json::object> readAnswer();
  // Every line until the daemon closes the connection; nothing when it is still open after
  // `limit` (a bound on a wait for the daemon, not a pause).
  std::optional<std::vector<std::string>> readUntilClosed(std::chrono::milliseconds limit);
  // Closes the connection at once.
  void close();
  // Shuts the sending side down: the daemon sees the client done, and may still answer.
  void finishSending();

 private:
  UniqueFd fd_;
  std::string buffer_;
};

// Sends one request line and gives every answer line until the daemon closes the connection;
// after a fetch's final answer (the one naming the copy) the client says it is done, as the
// extension does once it has copied, and the daemon then closes.
std::vector<std::string> exchangeLines(int port, const std::string& line);
// The same with a request object, "token" added.
std::vector<json::object> exchangeAnswers(int port, json::object request, const std::string& token);

}  // namespace NorvaneFiles::testing
