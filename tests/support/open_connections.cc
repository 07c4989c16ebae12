/*
 * Counts connections by walking the process's own descriptor table in /proc and asking the kernel
 * for each descriptor's peer.
 */
#include "support/open_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <string>

namespace NorvaneFiles::testing {

std::size_t openConnectionsTo(int port) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Files, pipes and unconnected sockets have no peer, so getpeername fails and they are passed
    // over. A duplicated descriptor counts separately.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      ++count;
    }
  }
  return count;
}

}  // namespace NorvaneFiles::testing
