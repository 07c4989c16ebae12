/*
 * Checks how a connection reads one request line and sends an answer, with the test as the client
 * at the other end of a socket pair. Reading is bounded in bytes and takes nothing from the socket
 * beyond what settles the result. Sending must end when the client stops taking bytes, and later
 * sends on that connection must then fail too.
 */
#include "connection.h"

#include <gmock/gmock.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <future>

namespace NorvaneDaemon {
namespace {

// A connection over one end of a socket pair; the test plays the client at the other end.
struct ConnectionPair {
  ConnectionPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    daemonEnd.reset(ends[0]);
    client.reset(ends[1]);
  }
  void clientSends(const std::string& bytes) {
    // Both ends are nonblocking, so the bytes must fit into the socket's buffer at once; a short
    // send fails here instead of blocking the test.
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Each test makes the pair before the connection, so this outlives the connection it is passed
  // to.
  StopSignal stop;
  UniqueFd daemonEnd;
  UniqueFd client;
};

TEST(ConnectionTest, ReadsOneLineOfAtMostTheBoundAndNoMore) {
  constexpr std::size_t kBound = 16;
  using Result = Connection::ReadResult;
  struct Case {
    std::string sent;
    bool clientCloses;
    Result result;
    std::string line;  // what was read, for a line
  };
  // The bound leaves out the newline: 16 bytes and a newline are a line, while a 17th byte that is
  // no newline is too long at once, even if the line never ends.
  const Case cases[] = {
      {"short\n", false, Result::line, "short"},
      {"short\nnext", false, Result::line, "short"},
      {"\n", false, Result::line, ""},
      {std::string(kBound, 'x') + "\n", false, Result::line, std::string(kBound, 'x')},
      {std::string(kBound + 1, 'x') + "\n", false, Result::tooLong, ""},
      {std::string(kBound + 1, 'x'), false, Result::tooLong, ""},
      {std::string(10'000, 'x'), false, Result::tooLong, ""},
      {"half a line", true, Result::closed, ""},
      {"", true, Result::closed, ""},
  };
  for (const Case& c : cases) {
    ConnectionPair pair;
    pair.clientSends(c.sent);
    // Ends only the client's sending direction; the bytes sent before it are still delivered
    // first.
    if (c.clientCloses) ::shutdown(pair.client.get(), SHUT_WR);
    Connection connection(std::move(pair.daemonEnd), pair.stop);
    // Text already in the string must be replaced, not appended to: the empty line has to come
    // back as "".
    std::string line = "left from before";
    auto result = connection.readRequestLine(line, kBound,
                                             Connection::Clock::now() + std::chrono::seconds(30));
    SCOPED_TRACE(c.sent.substr(0, 40));
    EXPECT_EQ(result, c.result);
    if (c.result == Result::line) {
      EXPECT_EQ(line, c.line);
    }
    EXPECT_LE(line.size(), kBound) << "more than the bound was held";
  }
}

TEST(ConnectionTest, LeavesWhatFollowsTheLineAndWhatFollowsTheBoundUnread) {
  constexpr std::size_t kBound = 16;
  struct Case {
    std::string sent;
    int unread;
  };
  // What is left is what was sent less what was taken. Of "short\nnext" the line and its newline
  // take 6 bytes and leave 4; an overlong line loses 17 bytes, the bound and the one past it, so
  // 10,000 leave 9,983.
  const Case cases[] = {
      {"short\nnext", 4},
      {std::string(kBound + 1, 'x') + "\n", 1},
      {std::string(10'000, 'x'), 10'000 - static_cast<int>(kBound) - 1},
  };
  for (const Case& c : cases) {
    ConnectionPair pair;
    pair.clientSends(c.sent);
    // Noted before the move empties the pair's descriptor; the connection keeps the socket open,
    // so the number still serves to count the unread bytes.
    int daemonEnd = pair.daemonEnd.get();
    Connection connection(std::move(pair.daemonEnd), pair.stop);
    std::string line;
    connection.readRequestLine(line, kBound, Connection::Clock::now() + std::chrono::seconds(30));
    int count = -1;
    EXPECT_EQ(::ioctl(daemonEnd, FIONREAD, &count), 0);
    EXPECT_EQ(count, c.unread) << c.sent.substr(0, 40);
  }
}

TEST(ConnectionTest, GivesUpAnAnswerThatTheClientStopsTaking) {
  ConnectionPair pair;
  // A small send buffer cannot hold the 4 MiB answer, so the send has to wait for a client that
  // never reads and runs into the 100 ms idle limit.
  int small = 4096;
  ASSERT_EQ(::setsockopt(pair.daemonEnd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Connection connection(std::move(pair.daemonEnd), pair.stop,
                        {.idle = std::chrono::milliseconds(100)});
  // The client never reads: the send must end by itself. Should it not, closing the client's end
  // after a generous bound ends it, and the test fails.
  auto sending = std::async(std::launch::async, [&] {
    return connection.send({{"items", std::string(4 << 20, 'x')}});
  });
  bool ended = sending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Needed before get(), which would otherwise wait for the stuck send, as would the destructor of
  // a future from std::async.
  if (!ended) pair.client.reset();
  EXPECT_TRUE(ended) << "the answer waited for the client without end";
  EXPECT_FALSE(sending.get());
  EXPECT_FALSE(connection.send({{"more", 1}})) << "a client given up on stays given up on";
}

}  // namespace
}  // namespace NorvaneDaemon
