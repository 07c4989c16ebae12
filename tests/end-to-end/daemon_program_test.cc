// End-to-end: the real norvane-daemon and the real norvane-files console as separate processes,
// in an isolated home, talking over 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/json.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/isolated_home.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr const char* kRoot = "NSFileProviderRootContainerItemIdentifier";

std::string inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return std::to_string(status.st_ino);
}

// A port on 127.0.0.1 that nothing listened on a moment ago, other than `not`.
int freePort(int notThis) {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    int port = ntohs(address.sin_port);
    if (port != notThis) return port;
  }
}

struct ConsoleResult {
  int status = -1;
  std::vector<json::object> lines;
  std::string errors;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = IsolatedHome::unavailable()) GTEST_SKIP() << *why;
    origin.write("notes.txt", "some notes\n");
    origin.write("docs/report.md", "# Report\n");
    origin.write("docs/deeper/data.bin", std::string(5000, 'd'));
  }

  void startDaemon(const std::vector<std::string>& arguments = {}) {
    daemon =
        std::make_unique<DaemonProcess>(NORVANE_DAEMON_PROGRAM, home, origin.path(), arguments);
  }
  void stopDaemon(int signal = SIGTERM) {
    daemon->stop(signal);
    daemon.reset();
  }

  // Runs the console with its staging files going to `staging`.
  ConsoleResult console(const std::vector<std::string>& arguments) {
    ProgramRun run =
        runProgram(NORVANE_FILES_PROGRAM, arguments, home, {"TMPDIR=" + staging.path().string()});
    ConsoleResult result{run.status, {}, run.errors};
    for (const std::string& line : run.lines) {
      json::value value = parseJSON(line);
      EXPECT_TRUE(value.is_object()) << line;
      if (value.is_object()) result.lines.push_back(value.as_object());
    }
    return result;
  }

  // The "completion" object of a console run that printed exactly that.
  json::object completion(const ConsoleResult& result) {
    EXPECT_THAT(result.lines, SizeIs(1)) << result.errors;
    if (result.lines.size() != 1) return {};
    return result.lines[0].at("completion").as_object();
  }

  std::vector<json::object> ask(json::object request) {
    return exchangeAnswers(daemon->port(), std::move(request), daemon->token());
  }

  IsolatedHome home;
  TempDir origin;
  TempDir staging;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(EndToEndTest, TheConsoleLooksItemsUpInTheDaemonsTree) {
  startDaemon();
  struct Case {
    std::string identifier;
    std::string filename;
    std::string parent;
    std::optional<std::int64_t> size;
  };
  const Case cases[] = {
      {kRoot, origin.path().filename().string(), kRoot, std::nullopt},
      {inodeOf(origin.path() / "notes.txt"), "notes.txt", kRoot, 11},
      {inodeOf(origin.path() / "docs"), "docs", kRoot, std::nullopt},
      {inodeOf(origin.path() / "docs/deeper/data.bin"), "data.bin",
       inodeOf(origin.path() / "docs/deeper"), 5000},
  };
  for (const Case& c : cases) {
    ConsoleResult result = console({"item", c.identifier});
    EXPECT_EQ(result.status, 0) << result.errors;
    json::object item = completion(result).at("item").as_object();
    EXPECT_EQ(item.at("itemIdentifier"), json::value(c.identifier));
    EXPECT_EQ(item.at("filename"), json::value(c.filename));
    EXPECT_EQ(item.at("parentItemIdentifier"), json::value(c.parent));
    if (c.size) {
      EXPECT_EQ(item.at("documentSize"), *c.size) << c.filename;
    } else {
      EXPECT_FALSE(item.contains("documentSize")) << c.filename;
      EXPECT_EQ(item.at("contentType"), "public.folder");
    }
    EXPECT_TRUE(item.at("creationDate").is_number());
  }

  ConsoleResult missing = console({"item", "123456789012345"});
  EXPECT_EQ(missing.status, 1);
  json::object error = completion(missing).at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSFileProviderErrorDomain");
  EXPECT_EQ(error.at("code"), -1005);
}

TEST_F(EndToEndTest, TheDaemonAnswersAnythingButAWellFormedRequestWithItsTokenByOneRefusal) {
  startDaemon();
  struct Case {
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {R"({"op":"item","id":"root","token":"not-the-token"})"
       "\n",
       "wrong token"},
      {R"({"op":"item","id":"root"})"
       "\n",
       "wrong token"},
      {"item root\n", "malformed request"},
      {R"({"op":"rename","token":")" + daemon->token() + "\"}\n", "unknown op"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(exchangeLines(daemon->port(), c.line),
                ElementsAre(writeJSON(json::object{{"error", c.error}})))
        << c.line;
  }
}

TEST_F(EndToEndTest, StoppingTheDaemonRemovesItsConfigurationFile) {
  for (int signal : {SIGINT, SIGTERM}) {
    startDaemon();
    ASSERT_TRUE(std::filesystem::exists(configurationFileIn(home)));
    stopDaemon(signal);
    EXPECT_FALSE(std::filesystem::exists(configurationFileIn(home))) << strsignal(signal);

    ConsoleResult result = console({"item", kRoot});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(completion(result).at("error").as_object().at("code"), -1004);
    EXPECT_THAT(result.errors, ::testing::HasSubstr("the daemon is not running"));
  }
}

TEST_F(EndToEndTest, ADaemonRestartedOnAnotherPortWithAnotherTokenIsFoundByTheNextRequest) {
  startDaemon();
  EXPECT_EQ(console({"item", kRoot}).status, 0);
  int firstPort = daemon->port();
  std::string firstToken = daemon->token();
  stopDaemon();

  int port = freePort(firstPort);
  startDaemon({"--port", std::to_string(port)});
  EXPECT_EQ(daemon->port(), port);
  EXPECT_NE(daemon->token(), firstToken);
  ConsoleResult result = console({"item", kRoot});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(completion(result).at("item").as_object().at("itemIdentifier"), kRoot);
}

TEST_F(EndToEndTest, AnAnchorFromAStoppedDaemonIsExpired) {
  startDaemon();
  auto answer = ask({{"op", "anchor"}});
  ASSERT_THAT(answer, SizeIs(1));
  json::value anchor = answer[0].at("anchor");
  auto accepted = ask({{"op", "changes"}, {"anchor", anchor}});
  ASSERT_THAT(accepted, SizeIs(1));
  EXPECT_TRUE(accepted[0].contains("anchor")) << writeJSON(accepted[0]);
  stopDaemon();
  startDaemon();
  EXPECT_THAT(ask({{"op", "changes"}, {"anchor", anchor}}),
              ElementsAre(json::object{{"error", "expired"}}));
}

TEST_F(EndToEndTest, WhatTheDaemonWritesStaysInTheIsolatedHome) {
  startDaemon();
  auto answers = ask({{"op", "fetch"}, {"id", inodeOf(origin.path() / "notes.txt")}, {"end", 0}});
  ASSERT_FALSE(answers.empty());
  // The daemon names the file as it sees it: under the real home, where the test's folder is
  // bound.
  std::filesystem::path path = std::string(answers.back().at("path").as_string());
  EXPECT_EQ(path.parent_path(), home.seenAs() / "Library/Caches/norvane");
  EXPECT_EQ(readFile(daemon->cacheFolder() / path.filename()), "some notes\n");
}

}  // namespace
}  // namespace NorvaneFiles::testing
