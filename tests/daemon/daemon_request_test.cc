#include "daemon/daemon_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "daemon/configuration.h"
#include "daemon/daemon_error.h"
#include "platform/ns_error.h"
#include "platform/user_database.h"
#include "support/errors.h"
#include "support/matchers.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

namespace fs = std::filesystem;
using testing::AwaitClientClose;
using testing::Close;
using testing::Gate;
using testing::ScriptedDaemon;
using testing::Send;
using testing::TestHome;
using testing::WaitFor;

using testing::daemonErrorOf;
using testing::IsDaemonError;
using testing::kRefused;
using testing::kUnreachable;
using testing::platformErrorOf;

class DaemonRequestTest : public ::testing::Test {
 protected:
  TestHome home;
  ScriptedDaemon daemon{home, "s3cret"};
};

TEST_F(DaemonRequestTest, SendsTheRequestWithTheTokenAsOneCompactLine) {
  daemon.answer("{\"ok\":true}\n");
  json::object answer = DaemonRequest::ask({{"op", "item"}, {"id", "root"}, {"token", "caller's"}});
  EXPECT_EQ(answer, (json::object{{"ok", true}}));
  std::string line = daemon.requestLine(0);
  EXPECT_EQ(json::parse(line), (json::object{{"op", "item"}, {"id", "root"}, {"token", "s3cret"}}));
  EXPECT_EQ(line.find_first_of("\r\n "), std::string::npos) << line;
}

TEST_F(DaemonRequestTest, TwoAnswersInOneReadAreHandedOutOneByOne) {
  // The daemon closes right after sending: a second read would see end of stream.
  daemon.answer("{\"n\":1}\n{\"n\":2}\n");
  DaemonRequest request({{"op", "list"}});
  EXPECT_EQ(request.next(), (json::object{{"n", 1}}));
  EXPECT_EQ(request.next(), (json::object{{"n", 2}}));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
}

TEST_F(DaemonRequestTest, AnAnswerInManyPiecesComesWholeAndTheShortOneAfterItFollows) {
  // Longer than one read can take, and sent in several pieces; the last piece ends the long
  // answer and carries a short one after it, so one read brings both line feeds and the search
  // for the second must start again from the front of what is left.
  std::string name(300000, 'x');
  std::string line = "{\"name\":\"" + name + "\"}\n";
  const std::size_t last = line.size() - 2;
  daemon.script({Send{line.substr(0, 10)}, Send{line.substr(10, 100000)},
                 Send{line.substr(100010, last - 100010)},
                 Send{line.substr(last) + "{\"n\":2}\n"}});
  DaemonRequest request({{"op", "list"}});
  json::object answer = request.next();
  EXPECT_TRUE(answer.at("name").as_string() == name);  // not printed: 300000 characters
  EXPECT_EQ(request.next(), (json::object{{"n", 2}}));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
}

TEST_F(DaemonRequestTest, AStreamedLineArrivesInPiecesAndLeavesTheNextAnswer) {
  // The same pieces as above, taken as they arrive: no piece holds the line feed until the last,
  // which also carries the next answer, read whole afterwards.
  std::string line = "{\"name\":\"" + std::string(300000, 'x') + "\"}\n";
  const std::size_t last = line.size() - 2;
  daemon.script({Send{line.substr(0, 10)}, Send{line.substr(10, 100000)},
                 Send{line.substr(100010, last - 100010)},
                 Send{line.substr(last) + "{\"n\":2}\n{\"cut"}});
  DaemonRequest request({{"op", "list"}});
  std::string streamed;
  std::size_t pieces = 0;
  request.streamLine([&](std::string_view bytes) {
    streamed += bytes;
    ++pieces;
  });
  EXPECT_EQ(streamed, line.substr(0, line.size() - 1));  // the line feed left out
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(request.next(), (json::object{{"n", 2}}));
  // A line that the connection cuts short is the closed connection, after what had come.
  streamed.clear();
  EXPECT_THAT(daemonErrorOf(
                  [&] { request.streamLine([&](std::string_view bytes) { streamed += bytes; }); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
  EXPECT_EQ(streamed, "{\"cut");
}

TEST_F(DaemonRequestTest, AFailedLineIsConsumedAndTheNextOneIsRead) {
  daemon.answer(
      "\n[]\n{\"error\":\"no such item\"}\n{\"error\":\"\"}\n{\"error\":7}\n{}\r\n{\"n\":2}\n");
  DaemonRequest request({{"op", "item"}});
  EXPECT_THAT(platformErrorOf([&] { request.next(); }),
              ::testing::Field(&NSError::code, NSPropertyListReadCorruptError));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }),
              IsDaemonError(kRefused, "an answer that is not an object"));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }), IsDaemonError(kRefused, "no such item"));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }), IsDaemonError(kRefused, ""));
  EXPECT_EQ(request.next(), (json::object{{"error", 7}}));
  EXPECT_EQ(request.next(), json::object{});  // CR before LF is white space
  // The line ended at the line feed, not at the CR: the next answer starts right after it.
  EXPECT_EQ(request.next(), (json::object{{"n", 2}}));
}

TEST_F(DaemonRequestTest, AnswerLinesThatAreNotObjectsOrNotJSON) {
  struct Case {
    const char* line;
    bool parseError;  // else a refusal "an answer that is not an object"
  };
  const Case cases[] = {
      {"[1,2]", false}, {"[]", false},         {"42", true},      {"\"text\"", true},
      {"null", true},   {"{\"a\":1} x", true}, {"{\"a\":", true}, {"{'a':1}", true},
  };
  for (const Case& c : cases) {
    daemon.answer(std::string(c.line) + "\n");
    if (c.parseError) {
      EXPECT_THAT(platformErrorOf([] {
                    DaemonRequest::ask({{"op", "item"}});
                  }),
                  ::testing::Field(&NSError::code, NSPropertyListReadCorruptError))
          << c.line;
    } else {
      EXPECT_THAT(daemonErrorOf([] {
                    DaemonRequest::ask({{"op", "item"}});
                  }),
                  IsDaemonError(kRefused, "an answer that is not an object"))
          << c.line;
    }
  }
}

TEST_F(DaemonRequestTest, HalfALineThenCloseIsAClosedConnection) {
  daemon.answer("{\"item\":");
  EXPECT_THAT(daemonErrorOf([] {
                DaemonRequest::ask({{"op", "item"}});
              }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
}

TEST_F(DaemonRequestTest, AskReadsOnlyTheFirstAnswerAndCloses) {
  auto gate = std::make_shared<Gate>();
  // If ask() kept the connection open, the peer would never see it close.
  daemon.script({Send{"{\"n\":1}\n{\"n\":2}\n"}, AwaitClientClose{}});
  EXPECT_EQ(DaemonRequest::ask({{"op", "item"}}), (json::object{{"n", 1}}));
}

TEST_F(DaemonRequestTest, CancelFromAnotherThreadWakesABlockedNext) {
  auto gate = std::make_shared<Gate>();
  daemon.script({Send{"{\"n\":1}\n"}, WaitFor{gate}, Close{}});
  auto request = std::make_shared<DaemonRequest>(json::object{{"op", "fetch"}});
  EXPECT_EQ(request->next(), (json::object{{"n", 1}}));
  std::thread canceller([request] { request->cancel(); });
  EXPECT_THAT(daemonErrorOf([&] { request->next(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
  canceller.join();
  request->cancel();  // a second cancel changes nothing
  EXPECT_THAT(daemonErrorOf([&] { request->next(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
  gate->open();
}

TEST_F(DaemonRequestTest, CancelStillHandsOutCompleteLinesAlreadyReceived) {
  auto gate = std::make_shared<Gate>();
  daemon.script({Send{"{\"n\":1}\n{\"n\":2}\n"}, WaitFor{gate}, Close{}});
  DaemonRequest request({{"op", "fetch"}});
  EXPECT_EQ(request.next(), (json::object{{"n", 1}}));
  request.cancel();
  EXPECT_EQ(request.next(), (json::object{{"n", 2}}));
  EXPECT_THAT(daemonErrorOf([&] { request.next(); }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
  gate->open();
}

TEST_F(DaemonRequestTest, ARequestThatIsNotWritableJSONFailsWithTheWritersError) {
  NSError error = platformErrorOf([] { DaemonRequest::ask({{"op", "item"}, {"id", "\xff"}}); });
  EXPECT_EQ(error.domain, NSCocoaErrorDomain);
  EXPECT_EQ(error.code, NSPropertyListWriteInvalidError);
}

// Configuration rules: each case writes a configuration file and expects the daemon link to
// fail with this message without connecting.
TEST(DaemonConfigurationTest, UnusableConfigurationsMeanTheDaemonIsNotRunning) {
  TestHome home;
  ScriptedDaemon daemon(home);
  const std::string port = std::to_string(daemon.port());
  const std::string cases[] = {
      "",
      "not json",
      "[1]",
      "{\"port\": \"" + port + "\", \"token\": \"t\"}",
      "{\"port\": " + port + ".5, \"token\": \"t\"}",
      "{\"port\": " + port + "}",
      "{\"port\": " + port + ", \"token\": 5}",
      "{\"token\": \"t\"}",
      "{\"port\": 65536, \"token\": \"t\"}",
      "{\"port\": -1, \"token\": \"t\"}",
      "{\"port\": 99999999999999999999, \"token\": \"t\"}",
  };
  for (const std::string& text : cases) {
    home.writeConfiguration(text);
    EXPECT_THAT(daemonErrorOf([] {
                  DaemonRequest::ask({{"op", "item"}});
                }),
                IsDaemonError(kUnreachable, "the daemon is not running"))
        << text;
  }
  home.removeConfiguration();
  EXPECT_THAT(daemonErrorOf([] {
                DaemonRequest::ask({{"op", "item"}});
              }),
              IsDaemonError(kUnreachable, "the daemon is not running"));
  EXPECT_EQ(daemon.connectionCount(), 0u);
}

// Whatever stands at the configuration's path but a readable regular file means the daemon is
// not running, at once: nothing there is waited on (a FIFO with no writer would block a plain
// open for good).
TEST(DaemonConfigurationTest, APathThatIsNoReadableFileMeansTheDaemonIsNotRunning) {
  TestHome home;
  ScriptedDaemon daemon(home);
  const fs::path path = configurationPath(home.path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a socket",
       [&] {
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
      {"a dangling link", [&] { fs::create_symlink(path.parent_path() / "gone.json", path); }},
      {"a file too large to be one",
       [&] {
         home.writeConfiguration("{\"port\": " + std::to_string(daemon.port()) +
                                 ", \"token\": \"t\"}" + std::string(70 * 1024, ' '));
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(path);
    c.make();
    EXPECT_THAT(daemonErrorOf([] {
                  DaemonRequest::ask({{"op", "item"}});
                }),
                IsDaemonError(kUnreachable, "the daemon is not running"))
        << c.name;
  }
  fs::remove_all(path);
  EXPECT_EQ(daemon.connectionCount(), 0u);
}

// The signal handler of the test below: it tells the test that it runs, on one pipe, then holds
// the interrupted thread until the test writes to the other, so that the interrupted connection
// can finish in the background meanwhile. A handler may read and write pipes.
int handlerEntered[2] = {-1, -1};
int handlerReleased[2] = {-1, -1};
extern "C" void holdUntilReleased(int) {
  const int saved = errno;
  char byte = 1;
  if (::write(handlerEntered[1], &byte, 1) < 0) {
    // The test then finds the pipe empty and fails.
  }
  while (::read(handlerReleased[0], &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// Whether the thread is inside connect() now.
bool inConnect(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (syscall >> number) && number == SYS_connect;
}

// A signal that interrupts connect() leaves the connection under way in the background; when it
// is established before the request looks again, a second connect() would fail with EISCONN,
// failing a request whose daemon is there. The request waits for the first one instead.
TEST(DaemonConnectTest, AConnectInterruptedByASignalIsWaitedForNotRepeated) {
  TestHome home;
  // A listener whose accept queue is full, so that a new connect waits in the kernel until its
  // SYN is sent again and the queue has room.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  home.writeConfiguration("{\"port\": " + std::to_string(ntohs(address.sin_port)) +
                          ", \"token\": \"t\"}");

  struct sigaction interrupting {};
  struct sigaction previous {};
  interrupting.sa_handler = holdUntilReleased;  // no SA_RESTART: connect() returns EINTR
  sigemptyset(&interrupting.sa_mask);
  ASSERT_EQ(::pipe2(handlerEntered, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(handlerReleased, O_CLOEXEC), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

  std::atomic<pid_t> clientThread{0};
  std::atomic<bool> done{false};
  std::string failure;
  json::object answer;
  std::thread client([&] {
    clientThread = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      answer = DaemonRequest::ask({{"op", "item"}});
    } catch (const DaemonError& error) {
      failure = error.message();
    }
    done = true;
  });
  while (clientThread == 0 || (!done && !inConnect(clientThread))) std::this_thread::yield();
  ASSERT_FALSE(done) << "the connect never waited: " << failure;
  ::pthread_kill(client.native_handle(), SIGUSR1);
  pollfd entered{handlerEntered[0], POLLIN, 0};
  EXPECT_EQ(::poll(&entered, 1, 10'000), 1) << "the signal handler never ran";

  // Room in the queue: the interrupted connection gets through at its next SYN, while the
  // client is still in its signal handler.
  ::close(::accept(listener, nullptr, nullptr));
  pollfd incoming{listener, POLLIN, 0};
  int served = -1;
  if (::poll(&incoming, 1, 10'000) == 1)
    served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const char release = 1;
  EXPECT_EQ(::write(handlerReleased[1], &release, 1), 1);
  if (served >= 0) {
    char request[256];
    EXPECT_GT(::read(served, request, sizeof request), 0);
    const std::string line = "{\"n\": 1}\n";
    EXPECT_EQ(::write(served, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  client.join();
  EXPECT_GE(served, 0) << "the interrupted connection never arrived";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(answer, (json::object{{"n", 1}}));
  ::sigaction(SIGUSR1, &previous, nullptr);
  if (served >= 0) ::close(served);
  ::close(filler);
  ::close(listener);
  for (int fd : {handlerEntered[0], handlerEntered[1], handlerReleased[0], handlerReleased[1]}) {
    ::close(fd);
  }
}

TEST(DaemonConfigurationTest, AnIntegralFractionPortAndAnEmptyTokenAreUsable) {
  TestHome home;
  ScriptedDaemon daemon(home);
  home.writeConfiguration("{\"port\": " + std::to_string(daemon.port()) + ".0, \"token\": \"\"}");
  daemon.answer("{}\n");
  EXPECT_EQ(DaemonRequest::ask({{"op", "anchor"}}), json::object{});
  EXPECT_EQ(daemon.request(0).at("token"), "");
}

TEST(DaemonConfigurationTest, NobodyListeningMeansTheDaemonDoesNotAnswer) {
  TestHome home;
  int port;
  {
    ScriptedDaemon gone(home);
    port = gone.port();
  }
  home.writeConfiguration("{\"port\": " + std::to_string(port) + ", \"token\": \"t\"}");
  EXPECT_THAT(daemonErrorOf([] {
                DaemonRequest::ask({{"op", "item"}});
              }),
              IsDaemonError(kUnreachable, "the daemon does not answer"));
}

TEST(DaemonConfigurationTest, AUserWithoutAHomeIsAThrownErrorNotACrash) {
  for (bool noEntry : {true, false}) {
    testing::setUserWithoutHome(noEntry);
    EXPECT_THAT(daemonErrorOf([] {
                  DaemonRequest::ask({{"op", "item"}});
                }),
                IsDaemonError(kUnreachable, "the daemon is not running"));
  }
}

TEST(DaemonConfigurationTest, AUserDatabaseThatCannotBeReadIsSaidSo) {
  // Out of descriptors, say: no fault of the daemon's, so not that it is unreachable.
  setUserLookup([](uid_t) -> std::optional<UserRecord> {
    throw std::system_error(EMFILE, std::generic_category(), "cannot read the user database");
  });
  try {
    DaemonRequest::ask({{"op", "item"}});
    ADD_FAILURE() << "the request was sent";
  } catch (const PlatformError& error) {
    EXPECT_THAT(error.error(), testing::ErrorIs(NSPOSIXErrorDomain, EMFILE));
  }
  testing::setUserWithoutHome(true);
}

TEST(DaemonConfigurationTest, AWriteToAClosedConnectionFailsWithoutSIGPIPE) {
  TestHome home;
  ScriptedDaemon daemon(home);
  // The peer closes without reading; a request far larger than the socket buffers then meets a
  // reset connection, which without MSG_NOSIGNAL would end the process.
  testing::Script closeAtOnce{{Close{}}, false};
  daemon.script(closeAtOnce);
  std::string big(16 * 1024 * 1024, 'x');
  EXPECT_THAT(daemonErrorOf([&] {
                DaemonRequest::ask({{"op", "item"}, {"pad", big}});
              }),
              IsDaemonError(kUnreachable, "the daemon closed the connection"));
}

}  // namespace
}  // namespace NorvaneFiles
