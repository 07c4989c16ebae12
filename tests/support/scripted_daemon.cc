/*
 * Accepts loopback connections on one thread and plays each connection's script on another, saving
 * request lines for the test to wait on. The acceptor picks the next queued script, or the
 * fallback, when it accepts, so a script has to be queued before its client connects. mutex_
 * guards what the test, acceptor and connection threads share, and is not held while a script's
 * steps run. Shutdown has a fixed order: wake the acceptor through a pipe, join it, then join the
 * connection threads.
 */
#include "support/scripted_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

namespace NorvaneFiles::testing {
namespace {

void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; the script ends here
    done += static_cast<std::size_t>(n);
  }
}

// Reads up to and including the first line feed; gives the line without it ("" on end of
// stream before any line feed).
std::string readLine(int fd) {
  std::string line;
  char c;
  // Reads one byte at a time so that nothing after the line feed is consumed; a stream that ends
  // early gives what had arrived.
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void drainUntilClosed(int fd) {
  char scratch[4096];
  while (::read(fd, scratch, sizeof scratch) > 0) {
  }
}

}  // namespace

ScriptedDaemon::ScriptedDaemon(const TestHome& home, std::string token)
    : token_(std::move(token)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int stopPipe[2] = {-1, -1};
  // The port is still 0 at bind, which lets the system pick one; getsockname then writes the
  // chosen port back into address.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted daemon cannot listen");
  }
  stopRead_.reset(stopPipe[0]);
  stopWrite_.reset(stopPipe[1]);
  port_ = ntohs(address.sin_port);
  json::object configuration{{"port", port_}, {"token", token_}};
  // Written once the socket is listening, so a client that reads the file can connect even before
  // the acceptor thread runs.
  home.writeConfiguration(json::serialize(configuration));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedDaemon::~ScriptedDaemon() {
  (void)!::write(stopWrite_.get(), "x", 1);
  acceptor_.join();
  std::vector<Server> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  // Joined outside the lock, since serve needs mutex_ to store its request. A script waiting on a
  // closed gate holds up the destructor.
  for (auto& server : servers) server.thread.join();
}

ScriptedDaemon& ScriptedDaemon::script(Script script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
  return *this;
}

ScriptedDaemon& ScriptedDaemon::otherwise(Script script) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(script);
  return *this;
}

std::string ScriptedDaemon::requestLine(std::size_t index) {
  std::unique_lock lock(mutex_);
  received_.wait(lock, [&] { return requests_.size() > index; });
  return requests_[index];
}

json::object ScriptedDaemon::request(std::size_t index) {
  return json::parse(requestLine(index)).as_object();
}

std::size_t ScriptedDaemon::connectionCount() {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ScriptedDaemon::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::lock_guard lock(mutex_);
    ++connections_;
    // Each script is played once: it moves to its connection, so a large answer is neither
    // copied nor kept after it has been sent.
    Script script = nextScript_ < scripts_.size() ? std::move(scripts_[nextScript_++]) : otherwise_;
    // The flag is set after serve returns, so joining here under mutex_ cannot wait for a thread
    // that still needs it.
    std::erase_if(servers_, [](Server& server) {
      if (!server.done->load()) return false;
      server.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    servers_.push_back(
        {std::thread([this, fd = std::move(fd), done, script = std::move(script)]() mutable {
           serve(std::move(fd), std::move(script));
           done->store(true);
         }),
         done});
  }
}

void ScriptedDaemon::serve(UniqueFd fd, Script script) {
  if (script.readRequest) {
    std::string line = readLine(fd.get());
    std::lock_guard lock(mutex_);
    // Stored as lines arrive, so with simultaneous connections the index may differ from the
    // accept order.
    requests_.push_back(std::move(line));
    received_.notify_all();
  }
  for (const Step& step : script.steps) {
    if (std::holds_alternative<Close>(step)) break;
    if (const auto* send = std::get_if<Send>(&step)) sendAll(fd.get(), send->bytes);
    if (const auto* wait = std::get_if<WaitFor>(&step)) wait->gate->wait();
    if (std::holds_alternative<AwaitClientClose>(step)) drainUntilClosed(fd.get());
  }
}

}  // namespace NorvaneFiles::testing
