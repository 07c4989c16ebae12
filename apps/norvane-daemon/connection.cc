#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>

namespace NorvaneDaemon {

Connection::Connection(UniqueFd socket, const StopSignal& stop, Timeouts timeouts,
                       ConnectionSlots::Slot slot)
    : socket_(std::move(socket)),
      slot_(std::move(slot)),
      stop_(stop),
      timeouts_(timeouts),
      started_(Clock::now()) {}

int Connection::poll(short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (stop_.stopped()) return -1;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    pollfd fds[2] = {{socket_.get(), events, 0}, {stop_.descriptor(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return -1;
    if (fds[1].revents) return -1;
    if (ready > 0 && fds[0].revents) return fds[0].revents;
    if (deadline && Clock::now() >= *deadline) return 0;
  }
}

Connection::ReadResult Connection::readRequestLine(std::string& line, std::size_t maxLength,
                                                   Clock::time_point deadline) {
  line.clear();
  char buffer[4096];
  for (;;) {
    int events = poll(POLLIN, deadline);
    if (events <= 0) return ReadResult::closed;
    // Never look further than one byte past the longest line: that byte tells a line that is
    // too long, and nothing beyond it is read.
    std::size_t room = std::min(sizeof buffer, maxLength - line.size() + 1);
    // Peek first, so that bytes after the line feed stay unread.
    ssize_t n = ::recv(socket_.get(), buffer, room, MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ReadResult::closed;
    auto* feed = std::find(buffer, buffer + n, '\n');
    bool ended = feed < buffer + n;
    std::size_t take = static_cast<std::size_t>(feed - buffer) + (ended ? 1 : 0);
    // Answered from now on, at once: no longer one to make room for another. Said while the
    // line still waits in the socket, so that the slots never see it neither waiting nor said.
    if (ended) slot_.established();
    if (::recv(socket_.get(), buffer, take, 0) != static_cast<ssize_t>(take)) {
      return ReadResult::closed;
    }
    if (ended) {
      line.append(buffer, take - 1);
      return ReadResult::line;
    }
    // What was taken is dropped with the line: the client is refused.
    if (line.size() + take > maxLength) return ReadResult::tooLong;
    line.append(buffer, take);
  }
}

bool Connection::send(const json::object& answer) {
  if (gone_) return false;
  std::string bytes = NorvaneFiles::writeJSON(answer);
  bytes.push_back('\n');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a client that went away gives a failed send, not SIGPIPE.
    ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A client that takes none of the answer holds its slot no longer than an idle one.
      if (poll(POLLOUT, Clock::now() + timeouts_.idle) <= 0) return !(gone_ = true);
      continue;
    }
    if (n <= 0) return !(gone_ = true);
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Connection::abandoned() {
  if (gone_ || stop_.stopped()) return true;
  pollfd fd{socket_.get(), POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR))) gone_ = true;
  return gone_;
}

bool Connection::waitUntil(Clock::time_point deadline) {
  if (abandoned()) return false;
  for (;;) {
    int events = poll(POLLRDHUP, deadline);
    if (events < 0) return false;
    if (events == 0) return true;
    if (events & (POLLRDHUP | POLLHUP | POLLERR)) {
      gone_ = true;
      return false;
    }
  }
}

}  // namespace NorvaneDaemon
