#include "daemon/daemon_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "daemon/configuration.h"
#include "daemon/daemon_error.h"
#include "daemon/protocol.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles {
namespace {

// A connect that a signal interrupted goes on in the background (a second connect would only
// report EALREADY or EISCONN): waits for it to finish and gives 0 when it connected.
int awaitConnection(int socket) {
  pollfd waiting{socket, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  if (ready != 1 || ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error == 0 ? 0 : -1;
}

// Reads the configuration, connects and sends the request line; gives the connected socket.
int connectAndSend(json::object& request) {
  DaemonConfiguration configuration = readConfiguration();

  // A failed socket() leaves -1, and connect() on it fails below.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(configuration.port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  int connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) connected = awaitConnection(fd.get());
  if (connected != 0) throw DaemonError::unreachable(kDaemonDoesNotAnswer);

  request[Protocol::Key::kToken] = configuration.token;
  std::string line = writeJSON(request);
  line.push_back('\n');

  // One send, no second try for a remainder. MSG_NOSIGNAL: a closed peer fails the write
  // instead of raising SIGPIPE.
  ssize_t sent;
  do {
    sent = ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(line.size())) {
    throw DaemonError::unreachable(kDaemonClosedConnection);
  }
  return fd.release();
}

// One read of the socket; 0 when the connection has ended or failed.
std::size_t readSocket(int socket, char* into, std::size_t size) {
  ssize_t received;
  do {
    received = ::read(socket, into, size);
  } while (received < 0 && errno == EINTR);
  return received > 0 ? static_cast<std::size_t>(received) : 0;
}

}  // namespace

json::object answerObject(std::string_view line) {
  json::value value = parseJSON(line);
  json::object* object = value.if_object();
  if (!object) throw DaemonError::refused(kAnswerNotAnObject);
  if (const json::string* error = asString(member(*object, Protocol::Key::kError))) {
    throw DaemonError::refused(std::string(*error));
  }
  return std::move(*object);
}

DaemonRequest::DaemonRequest(json::object request)
    : socket(connectAndSend(request)),
      lines([this](char* into, std::size_t size) { return readSocket(socket.get(), into, size); }) {
}

json::object DaemonRequest::next() {
  // The line is parsed where it lies, without a copy (an answer line can be megabytes long).
  std::optional<json::object> answer;
  lines.takeLine([&answer](std::string_view line) { answer.emplace(answerObject(line)); });
  return std::move(*answer);
}

void DaemonRequest::streamLine(const std::function<void(std::string_view)>& consume) {
  lines.streamLine(consume);
}

json::object DaemonRequest::ask(json::object request) {
  DaemonRequest connection(std::move(request));
  return connection.next();
}

void DaemonRequest::cancel() noexcept { ::shutdown(socket.get(), SHUT_RDWR); }

}  // namespace NorvaneFiles
