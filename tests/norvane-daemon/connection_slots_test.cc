/*
 * Checks who gets a connection slot when more connections come than there are slots. A connection
 * takes a slot by its socket, may be marked established, and gives the slot up when the Slot
 * object goes. When the slots are full, a connection still waiting for its request can be evicted:
 * the callback answers on its socket and its stream ends. Where no connection can be evicted, the
 * newcomer gets no slot.
 */
#include "connection_slots.h"

#include <gmock/gmock.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::UniqueFd;

// A connection as the slots see it: the daemon's end of a socket pair, and the client's.
struct Peer {
  Peer() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    daemonEnd.reset(ends[0]);
    client.reset(ends[1]);
  }
  void clientSends(const std::string& bytes) {
    // An empty string sends nothing and passes, as the cases without bytes need. MSG_NOSIGNAL
    // turns a write to a closed stream into a failed assertion instead of a SIGPIPE that ends the
    // test process.
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the client got before the end of the stream; nothing while the stream is open.
  std::optional<std::string> clientGotBeforeTheEnd() {
    std::string got;
    char buffer[256];
    for (;;) {
      // The client's end is a blocking socket, so without MSG_DONTWAIT this would hang on a stream
      // that is still open. An error here therefore counts as "still open", and bytes already read
      // are dropped.
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return got;
      if (n < 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  UniqueFd daemonEnd;
  UniqueFd client;
};

TEST(ConnectionSlotsTest, AConnectionWaitingLongestForItsRequestMakesRoom) {
  // Each case fills two slots, changes what they hold, and brings a third connection.
  struct Case {
    const char* what;
    bool firstEstablished, secondEstablished;
    std::string firstSent, secondSent;
    int evicted;  // 0: the first, 1: the second, -1: none, and the third is refused
  };
  // Only a whole line spares a waiting connection: half a request leaves the first one to be
  // evicted, while "{}\n", though still unread in the socket, turns the eviction to the second.
  const Case cases[] = {
      {"both wait", false, false, "", "", 0},
      {"the first is established", true, false, "", "", 1},
      {"both are established", true, true, "", "", -1},
      {"the first has half a request", false, false, "{\"op\":", "", 0},
      {"the first's request has come, unread", false, false, "{}\n", "", 1},
      {"both requests have come", false, false, "{}\n", "{}\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> refusedSockets;
    ConnectionSlots slots(2, [&](int socket) {
      refusedSockets.push_back(socket);
      ::send(socket, "busy\n", 5, MSG_NOSIGNAL);
    });
    // Declared before the slots taken below, so those are given up first, while their sockets are
    // still open.
    Peer peers[3];
    std::optional<ConnectionSlots::Slot> first = slots.take(peers[0].daemonEnd.get());
    std::optional<ConnectionSlots::Slot> second = slots.take(peers[1].daemonEnd.get());
    ASSERT_TRUE(first && second);
    if (c.firstEstablished) first->established();
    if (c.secondEstablished) second->established();
    peers[0].clientSends(c.firstSent);
    peers[1].clientSends(c.secondSent);

    std::optional<ConnectionSlots::Slot> third = slots.take(peers[2].daemonEnd.get());
    EXPECT_EQ(third.has_value(), c.evicted >= 0);
    EXPECT_EQ(slots.evicted(), c.evicted >= 0 ? 1u : 0u);
    for (int n = 0; n < 2; ++n) {
      if (n == c.evicted) {
        EXPECT_THAT(refusedSockets, ::testing::ElementsAre(peers[n].daemonEnd.get()));
        // The daemon's end is still open in peers, so the end of the stream must come from the
        // slots shutting the socket down.
        EXPECT_EQ(peers[n].clientGotBeforeTheEnd(), "busy\n") << "connection " << n;
      } else {
        EXPECT_EQ(peers[n].clientGotBeforeTheEnd(), std::nullopt) << "connection " << n;
      }
    }
  }
}

TEST(ConnectionSlotsTest, ASlotGivenUpIsFreeAgain) {
  ConnectionSlots slots(1, [](int) {});
  Peer peers[2];
  {
    std::optional<ConnectionSlots::Slot> only = slots.take(peers[0].daemonEnd.get());
    ASSERT_TRUE(only);
    // Established, so it cannot be evicted: the second connection is refused until this scope
    // ends.
    only->established();
    EXPECT_FALSE(slots.take(peers[1].daemonEnd.get()));
  }
  EXPECT_TRUE(slots.take(peers[1].daemonEnd.get()));
  // Still zero: the room came from the slot given up, and a refused newcomer does not count as an
  // eviction.
  EXPECT_EQ(slots.evicted(), 0u);
}

}  // namespace
}  // namespace NorvaneDaemon
