/*
 * Plays the receiving end of a notification socket and can block its senders by filling its queue.
 * hold() counts the filler messages it queues in held_, and release() reads exactly that many
 * back, relying on datagrams arriving in order. Both release() and next() read through receive(),
 * so next() would return a filler if called while the queue is held.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cerrno>
#include <cstring>

namespace NorvaneFiles::testing {
namespace {

constexpr char kFiller[] = "FILLER=1";

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so sun_path stays terminated;
  // the path has to fit in what is left.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

}  // namespace

NotifySocket::NotifySocket()
    : path_((folder_.path() / "notify").string()),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address = addressOf(path_);
  int on = 1;
  // SO_PASSCRED makes the kernel attach the sender's credentials to each message, which receive()
  // reads the process id from.
  if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on)) {
    ADD_FAILURE() << "cannot make a notification socket: " << std::strerror(errno);
  }
}

std::string NotifySocket::environment() const { return "NOTIFY_SOCKET=" + path_; }

void NotifySocket::hold() {
  sockaddr_un address = addressOf(path_);
  // A sender's own buffer may run out before the queue is full: each sender sends until it
  // cannot, and the queue is full once a fresh sender cannot send at all.
  for (;;) {
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int sent = 0;
    while (::sendto(sender.get(), kFiller, sizeof kFiller - 1, MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0) {
      ++sent;
    }
    // With MSG_DONTWAIT, EAGAIN means no room; another errno would mean that the socket itself
    // cannot be reached.
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    // Closing a sender leaves its messages queued, so counts add up: senders that get in 5, 3 and
    // 0 messages leave held_ at 8 and end the loop.
    held_ += sent;
    if (sent == 0) return;
  }
}

void NotifySocket::release() {
  for (; held_ > 0; --held_) {
    std::optional<Notification> filler = receive(0);
    // A waiting program may get its message in as soon as one filler is read, but it queues behind
    // the remaining fillers.
    ASSERT_TRUE(filler && filler->text == kFiller) << "a program's message came before its turn";
  }
}

std::optional<Notification> NotifySocket::next(std::chrono::milliseconds limit) {
  return receive(static_cast<int>(limit.count()));
}

std::optional<Notification> NotifySocket::receive(int timeoutMs) {
  pollfd ready{socket_.get(), POLLIN, 0};
  int polled;
  // A signal only restarts the wait, with the full timeout again.
  while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (polled <= 0) return std::nullopt;
  char text[4096];
  // The buffer is aligned for cmsghdr because the CMSG macros read headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec buffer{text, sizeof text};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t length = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (length < 0) return std::nullopt;
  // The sender stays 0 when no credentials came with the message.
  Notification notification{std::string(text, static_cast<std::size_t>(length)), 0};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      notification.sender = credentials.pid;
    }
  }
  return notification;
}

}  // namespace NorvaneFiles::testing
