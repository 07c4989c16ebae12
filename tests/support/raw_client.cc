/*
 * Talks to a local port over a blocking TCP socket and splits what comes back into lines. Reads
 * arrive in chunks that need not match lines, so what follows a line feed waits in buffer_ for the
 * next call, whichever reading method that is. The exchange functions build on this: one
 * connection for each request, read until the other side closes.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdexcept>

namespace NorvaneFiles::testing {

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("nothing answers at port " + std::to_string(port));
  }
}

// One call may take only part of the bytes, so it goes on from where the last one stopped.
// MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the test
// program.
void RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> RawConnection::readLine() {
  for (;;) {
    // Buffered lines come first, so complete lines already received are still given after close().
    // Text without a line feed when the connection ends is not returned.
    auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = !fd_ ? 0 : ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json::object> RawConnection::readAnswer() {
  std::optional<std::string> line = readLine();
  if (!line) return std::nullopt;
  json::value value = parseJSON(*line);
  EXPECT_TRUE(value.is_object()) << *line;
  // A line that is not an object gives an empty object, which keeps it apart from the closed
  // connection's empty optional.
  return value.is_object() ? value.as_object() : json::object{};
}

std::optional<std::vector<std::string>> RawConnection::readUntilClosed(
    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines;
  for (;;) {
    auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      lines.push_back(buffer_.substr(0, feed));
      buffer_.erase(0, feed + 1);
      continue;
    }
    if (!fd_) return lines;
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left waits 1 ms, where
    // truncation would give 0 and end before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{fd_.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides. A closed
    // connection counts as readable, and the read below then gives 0.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) return lines;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void RawConnection::close() { fd_.reset(); }

void RawConnection::finishSending() {
  // Only the sending direction ends, so answers can still be read from fd_.
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

std::vector<std::string> exchangeLines(int port, const std::string& line) {
  RawConnection connection(port);
  // The line must carry its own line feed. A failed send marks the test failed but returns here,
  // and reading goes on.
  connection.send(line);
  std::vector<std::string> lines;
  while (auto next = connection.readLine()) {
    lines.push_back(std::move(*next));
    // A fetch's final answer names the copy, which the daemon keeps until the client closes:
    // the client is done once it has that answer (as the extension is once it has copied), and
    // says so; the daemon then lets the copy go and closes.
    if (lines.back().find("\"path\"") != std::string::npos) connection.finishSending();
  }
  return lines;
}

std::vector<json::object> exchangeAnswers(int port, json::object request,
                                          const std::string& token) {
  // The request is a copy, so the caller's object is unchanged; a "token" already in it is
  // replaced.
  request["token"] = token;
  std::vector<json::object> answers;
  for (const std::string& line : exchangeLines(port, writeJSON(request) + "\n")) {
    json::value value = parseJSON(line);
    EXPECT_TRUE(value.is_object()) << line;
    // A line that is not an object fails the test and is left out, so the answers may be fewer
    // than the lines.
    if (value.is_object()) answers.push_back(value.as_object());
  }
  return answers;
}

}  // namespace NorvaneFiles::testing
