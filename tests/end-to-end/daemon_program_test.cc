// End-to-end: the real norvane-daemon and the real norvane-files console as separate processes,
// in an isolated home, talking over 127.0.0.1.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fstream>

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

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

std::string text(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : writeJSON(json::array{value});
}

// The filenames of the items in a JSON array of console items.
std::vector<std::string> filenames(const json::value& items, bool filesOnly = false) {
  std::vector<std::string> names;
  for (const auto& item : items.as_array()) {
    const json::object& object = item.as_object();
    if (filesOnly && !object.contains("documentSize")) continue;
    names.push_back(text(object.at("filename")));
  }
  return names;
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
    origin.write("big.bin", patterned(3'000'000));
  }

  // Skips the test when the console does not have the command yet.
  bool consoleLacks(const std::string& command) {
    ProgramRun help = runProgram(NORVANE_FILES_PROGRAM, {"--help"}, home);
    for (const std::string& line : help.lines) {
      if (line.starts_with("  " + command + " ")) return false;
    }
    return true;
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

#define REQUIRE_CONSOLE_COMMAND(command)                          \
  if (consoleLacks(command)) {                                    \
    GTEST_SKIP() << "the console has no " command " command yet"; \
  }

TEST_F(EndToEndTest, TheConsoleListsTheRootASubfolderAndTheWorkingSet) {
  REQUIRE_CONSOLE_COMMAND("list");
  startDaemon();
  struct Case {
    std::string container;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {kRoot, {"big.bin", "docs", "notes.txt"}},
      {inodeOf(origin.path() / "docs"), {"deeper", "report.md"}},
      {inodeOf(origin.path() / "docs/deeper"), {"data.bin"}},
  };
  for (const Case& c : cases) {
    ConsoleResult result = console({"list", c.container});
    EXPECT_EQ(result.status, 0) << result.errors;
    ASSERT_THAT(result.lines, SizeIs(2)) << result.errors;
    EXPECT_THAT(filenames(result.lines[0].at("didEnumerateItems")),
                ::testing::ElementsAreArray(c.names));
    EXPECT_EQ(result.lines[1], (json::object{{"finishEnumeratingUpToPage", nullptr}}));
  }

  // The working set is every item of the tree but the root.
  ConsoleResult all = console({"list", "NSFileProviderWorkingSetContainerItemIdentifier"});
  EXPECT_EQ(all.status, 0) << all.errors;
  ASSERT_THAT(all.lines, SizeIs(2));
  EXPECT_THAT(filenames(all.lines[0].at("didEnumerateItems")),
              ::testing::UnorderedElementsAre("big.bin", "docs", "notes.txt", "deeper", "report.md",
                                              "data.bin"));
}

TEST_F(EndToEndTest, ChangesInTheOriginAppearInTheNextChangesAnswer) {
  REQUIRE_CONSOLE_COMMAND("changes");
  startDaemon();
  ConsoleResult current = console({"anchor"});
  ASSERT_EQ(current.status, 0) << current.errors;
  std::string anchor = text(completion(current).at("anchor"));

  std::string renamed = inodeOf(origin.path() / "docs/report.md");
  std::string deleted = inodeOf(origin.path() / "docs/deeper/data.bin");
  origin.write("docs/new.txt", "new");
  std::ofstream(origin.path() / "notes.txt", std::ios::app) << "more notes\n";
  std::filesystem::rename(origin.path() / "docs/report.md", origin.path() / "final.md");
  std::filesystem::remove(origin.path() / "docs/deeper/data.bin");

  ConsoleResult changes = console({"changes", anchor});
  EXPECT_EQ(changes.status, 0) << changes.errors;
  ASSERT_THAT(changes.lines, SizeIs(3)) << changes.errors;
  // Folders are left out of the comparison: where the file system keeps no birth time, a
  // folder's creation date is its modification time, which moves with what it holds.
  const json::value& updated = changes.lines[0].at("didUpdateItems");
  EXPECT_THAT(filenames(updated, true),
              ::testing::UnorderedElementsAre("new.txt", "notes.txt", "final.md"));
  for (const auto& item : updated.as_array()) {
    const json::object& object = item.as_object();
    if (object.at("filename") == "final.md") {
      EXPECT_EQ(text(object.at("itemIdentifier")), renamed);  // the same item, renamed
      EXPECT_EQ(text(object.at("parentItemIdentifier")), kRoot);
    }
    if (object.at("filename") == "notes.txt") {
      EXPECT_EQ(object.at("documentSize"), 22);
    }
  }
  EXPECT_EQ(changes.lines[1],
            (json::object{{"didDeleteItemsWithIdentifiers", json::array{json::value(deleted)}}}));
  const json::object& finish =
      changes.lines[2].at("finishEnumeratingChangesUpToSyncAnchor").as_object();
  EXPECT_EQ(finish.at("moreComing"), false);
  std::string next = text(finish.at("anchor"));
  EXPECT_NE(next, anchor);

  // Nothing changed since the new anchor.
  ConsoleResult none = console({"changes", next});
  EXPECT_EQ(none.status, 0) << none.errors;
  ASSERT_THAT(none.lines, SizeIs(2)) << none.errors;
  EXPECT_THAT(filenames(none.lines[0].at("didUpdateItems"), true), ::testing::IsEmpty());
  EXPECT_TRUE(none.lines[1].contains("finishEnumeratingChangesUpToSyncAnchor"));
}

TEST_F(EndToEndTest, AnAnchorFromBeforeADaemonRestartIsExpiredForTheConsole) {
  REQUIRE_CONSOLE_COMMAND("changes");
  startDaemon();
  std::string anchor = text(completion(console({"anchor"})).at("anchor"));
  stopDaemon();
  startDaemon();
  ConsoleResult changes = console({"changes", anchor});
  EXPECT_EQ(changes.status, 1);
  ASSERT_THAT(changes.lines, SizeIs(1)) << changes.errors;
  const json::object& error = changes.lines[0].at("finishEnumeratingWithError").as_object();
  EXPECT_EQ(error.at("domain"), "NSFileProviderErrorDomain");
  EXPECT_EQ(error.at("code"), -1002);
}

TEST_F(EndToEndTest, FetchesStageTheOriginsBytesOverTheDeliveredRange) {
  REQUIRE_CONSOLE_COMMAND("fetch");
  startDaemon();
  const std::string bytes = readFile(origin.path() / "big.bin");
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  struct Case {
    std::vector<std::string> options;  // nothing: the whole file
    std::int64_t location = 0;
    std::int64_t length = 0;
  };
  // Growing ranges first, so that each needs more than the daemon has gathered; the whole file
  // last.
  const Case cases[] = {
      {{"--range", "0:1"}, 0, 1},
      {{"--range", "1000:50", "--align", "16"}, 992, 64},
      {{"--range", "1048570:20", "--align", "4096"}, 1044480, 8192},
      {{"--range", "2999990:100", "--align", "64"}, 2999936, 64},  // past the end: clipped
      {{}, 0, size},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"fetch", inodeOf(origin.path() / "big.bin")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ConsoleResult result = console(arguments);
    EXPECT_EQ(result.status, 0) << result.errors;
    json::object done = completion(result);
    ASSERT_TRUE(done.contains("url")) << result.errors;
    EXPECT_TRUE(done.at("error").is_null());
    EXPECT_EQ(done.at("item").as_object().at("documentSize"), size);
    std::int64_t location = c.location;
    std::int64_t length = c.length;
    if (!c.options.empty()) {
      const json::object& range = done.at("range").as_object();
      location = range.at("location").as_int64();
      length = range.at("length").as_int64();
      // The delivered range covers the requested one, from the aligned start.
      EXPECT_EQ(location, c.location);
      EXPECT_GE(location + length, std::min(c.location + c.length, size));
    }
    std::filesystem::path staged = text(done.at("url"));
    EXPECT_EQ(staged.parent_path(), staging.path());
    std::string copy = readFile(staged);
    ASSERT_GE(static_cast<std::int64_t>(copy.size()), location + length);
    EXPECT_TRUE(copy.substr(location, length) == bytes.substr(location, length))
        << "staged bytes differ over " << location << "+" << length;
    std::filesystem::remove(staged);
  }
}

TEST_F(EndToEndTest, ACancelledThrottledFetchEndsAsTheUsersCancelWithNoStagingFile) {
  REQUIRE_CONSOLE_COMMAND("fetch");
  startDaemon({"--throttle", "1000"});  // the whole file would take most of an hour
  ConsoleResult result =
      console({"fetch", inodeOf(origin.path() / "big.bin"), "--cancel-after-ms", "300"});
  EXPECT_EQ(result.status, 1);
  json::object done = completion(result);
  EXPECT_TRUE(done.at("url").is_null());
  const json::object& error = done.at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSCocoaErrorDomain");
  EXPECT_EQ(error.at("code"), 3072);
  EXPECT_EQ(done.at("progress").as_object().at("cancelled"), true);
  EXPECT_THAT(namesIn(staging.path()), ::testing::IsEmpty());

  // The daemon stopped copying: once it has stopped, nothing half-written is left.
  auto cache = daemon->cacheFolder();
  stopDaemon();
  EXPECT_THAT(namesIn(cache), ::testing::IsEmpty());
}

TEST_F(EndToEndTest, AConsoleWithTheWrongTokenIsRefused) {
  startDaemon();
  json::object forged{{"port", daemon->port()}, {"token", "0000"}};
  std::ofstream(configurationFileIn(home), std::ios::trunc) << writeJSON(forged);
  ConsoleResult result = console({"item", kRoot});
  EXPECT_EQ(result.status, 1);
  const json::object& error = completion(result).at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSCocoaErrorDomain");
  EXPECT_EQ(error.at("code"), 256);
  EXPECT_EQ(error.at("userInfo"), (json::object{{"NSLocalizedDescriptionKey", "wrong token"}}));
  EXPECT_THAT(result.errors, ::testing::HasSubstr("daemon refused: wrong token"));
}

}  // namespace
}  // namespace NorvaneFiles::testing
