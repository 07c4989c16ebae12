// The frame of the end-to-end tests: the real norvane-daemon and the real norvane-files console
// as separate processes, in an isolated home, talking over 127.0.0.1. Included by the test
// files of this folder only (it names the programs that the test build defines).
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>

#include "platform/json.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/file_facts.h"
#include "support/isolated_home.h"
#include "support/item_objects.h"
#include "support/patterned.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago, other than `notThis`.
inline int freePort(int notThis) {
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

inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

inline std::string text(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : writeJSON(json::array{value});
}

// The filenames of the items in a JSON array of console items.
inline std::vector<std::string> filenames(const json::value& items, bool filesOnly = false) {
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

  void startDaemon(const std::vector<std::string>& arguments = {}) {
    daemon = std::make_unique<DaemonProcess>(daemonProgram, home, origin.path(), arguments);
  }
  void stopDaemon(int signal = SIGTERM) {
    daemon->stop(signal);
    daemon.reset();
  }

  // Runs the console with its staging files going to `staging`.
  ConsoleResult console(const std::vector<std::string>& arguments) {
    ProgramRun run =
        runProgram(filesProgram, arguments, home, {"TMPDIR=" + staging.path().string()});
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
    EXPECT_THAT(result.lines, ::testing::SizeIs(1)) << result.errors;
    if (result.lines.size() != 1) return {};
    return result.lines[0].at("completion").as_object();
  }

  std::vector<json::object> ask(json::object request) {
    return exchangeAnswers(daemon->port(), std::move(request), daemon->token());
  }

  // The programs under test: those of the build tree, unless a test installed others.
  std::filesystem::path daemonProgram = NORVANE_DAEMON_PROGRAM;
  std::filesystem::path filesProgram = NORVANE_FILES_PROGRAM;
  IsolatedHome home;
  TempDir origin;
  TempDir staging;
  std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace NorvaneFiles::testing
