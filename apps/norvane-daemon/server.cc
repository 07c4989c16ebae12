/*
 * Accepts loopback connections on one thread and serves each admitted one on a thread of its own.
 * The loop in run() waits for a client or the stop signal, joins the threads that have ended, then
 * accepts and starts the next. A thread files its id in finished_ as its last step, which is how
 * the loop knows whom it can join without waiting long. Thread objects are taken out of threads_
 * under mutex_ and joined after it is released.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <string>
#include <system_error>

#include "daemon/protocol.h"
#include "platform/json.h"
#include "refusal.h"

namespace NorvaneDaemon {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The answer to a connection over the limit, as the service writes its refusals.
const std::string& busyAnswer() {
  static const std::string answer =
      NorvaneFiles::writeJSON(
          json::object{{NorvaneFiles::Protocol::Key::kError, kTooManyConnections}}) +
      '\n';
  return answer;
}

// Runs on the accepting thread, so it must not block on a slow client, and a peer that has already
// closed must not raise SIGPIPE. An answer that cannot be sent at once is given up.
void refuseBusy(int socket) {
  const std::string& answer = busyAnswer();
  (void)!::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Server::Server(std::uint16_t port, std::size_t maxConnections, Connection::Timeouts timeouts,
               const StopSignal& stop)
    : timeouts_(timeouts), stop_(stop), slots_(maxConnections, refuseBusy) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) fail("socket");
  int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind");
  }
  if (::listen(listener_.get(), 128) != 0) fail("listen");
  // With port 0 the number is known only after bind(), so the address is read back and port_ holds
  // the real one.
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
}

Server::~Server() { joinAll(); }

void Server::run(const Serve& serve) {
  while (!stop_.stopped()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.descriptor(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    joinFinished();
    // A stop wins over a waiting client: once its descriptor is readable, nothing more is
    // accepted.
    if (fds[1].revents || !(fds[0].revents & POLLIN)) continue;
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) {
      // Out of descriptors or memory: give serving connections a moment to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The client not accepted keeps the listener readable, so polling it again at once would
        // spin. Waiting on the stop descriptor alone pauses for up to 100 ms and still ends early
        // on a stop.
        pollfd stop{stop_.descriptor(), POLLIN, 0};
        ::poll(&stop, 1, 100);
      }
      continue;
    }
    start(std::move(socket), serve);
  }
  // The threads hold `serve` by reference, so run() must not return while one of them is alive.
  joinAll();
}

void Server::start(UniqueFd socket, const Serve& serve) {
  std::optional<ConnectionSlots::Slot> slot = slots_.take(socket.get());
  if (!slot) {
    refuseBusy(socket.get());
    return;
  }
  std::lock_guard lock(mutex_);
  // The thread reports its end under mutex_, which is held until it is filed.
  std::thread thread([this, &serve, socket = std::move(socket), held = std::move(*slot)]() mutable {
    {
      // The inner scope destroys the connection before the thread reports its end.
      Connection connection(std::move(socket), stop_, timeouts_, std::move(held));
      serve(connection);
    }
    std::lock_guard lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
  });
  auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void Server::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (auto id : finished_) {
      auto found = threads_.find(id);
      if (found == threads_.end()) continue;
      done.push_back(std::move(found->second));
      threads_.erase(found);
    }
    finished_.clear();
  }
  for (auto& thread : done) thread.join();
}

void Server::joinAll() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
    finished_.clear();
  }
  // Joined with mutex_ free: a thread still serving needs it to file its id, and would otherwise
  // deadlock with this one.
  for (auto& [id, thread] : all) thread.join();
}

}  // namespace NorvaneDaemon
