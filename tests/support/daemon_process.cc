/*
 * Starts the daemon in an isolated home and learns from its first line of output which port it
 * took, then reads the token from the configuration file it wrote. Construction has to get through
 * both steps before port() and token() mean anything; stop() then ends the process and checks how
 * it ended.
 */
#include "support/daemon_process.h"

#include <gtest/gtest.h>
#include <regex>

#include "daemon/configuration.h"
#include "platform/json.h"

namespace NorvaneFiles::testing {
namespace {

std::vector<std::string> daemonArguments(const std::filesystem::path& origin,
                                         const std::vector<std::string>& more) {
  std::vector<std::string> arguments{"--origin", origin.string()};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

}  // namespace

std::filesystem::path configurationFileIn(const IsolatedHome& home) {
  return configurationPath(home.path());
}

DaemonProcess::DaemonProcess(const std::filesystem::path& program, const IsolatedHome& home,
                             const std::filesystem::path& origin,
                             const std::vector<std::string>& arguments)
    : home_(home), process_(program, daemonArguments(origin, arguments), home) {
  std::optional<std::string> line = process_.readLine();
  std::smatch match;
  static const std::regex kListening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  // No output at all and an unexpected line end the same way: the test is marked failed, but the
  // object still exists, with port 0 and an empty token.
  if (!line || !std::regex_match(*line, match, kListening)) {
    ADD_FAILURE() << "the daemon did not start: " << line.value_or("<no output>") << "\n"
                  << process_.errors();
    return;
  }
  port_ = std::stoi(match[1]);
  // The line comes after the file is in place.
  json::value configuration = parseJSON(readFile(configurationFileIn(home)));
  token_ = std::string(configuration.as_object().at("token").as_string());
  // The port is known from two sources, the printed line and the file, and they must agree.
  EXPECT_EQ(configuration.as_object().at("port").as_int64(), port_);
}

std::filesystem::path DaemonProcess::cacheFolder() const {
  return home_.path() / "Library" / "Caches" / "norvane";
}

int DaemonProcess::stop(int signal) {
  process_.signal(signal);
  int status = process_.wait();
  // SIGKILL cannot be caught, so the status is 128 + 9 = 137; after another signal the daemon has
  // to exit by itself with 0.
  EXPECT_EQ(status, signal == SIGKILL ? 128 + SIGKILL : 0) << process_.errors();
  return status;
}

}  // namespace NorvaneFiles::testing
