// The daemon under load, in this process over real sockets on 127.0.0.1: hundreds of clients
// doing lookups, listings and fetches at once while slow clients hold connection slots and
// clients with a wrong token keep knocking. Every good request is answered (a client told the
// daemon is busy asks again), nothing is left open afterwards, and the descriptors in use stay
// within what the clients and the connection bound account for. Bounded in count; the figures
// are printed.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "daemon.h"
#include "support/folder_entries.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::exchangeAnswers;
using NorvaneFiles::testing::RawConnection;
using NorvaneFiles::testing::readFile;
using NorvaneFiles::testing::TempDir;

#ifdef __SANITIZE_THREAD__
constexpr int kClients = 32;  // a shorter run: ThreadSanitizer slows every access
constexpr int kRequestsEach = 6;
#else
constexpr int kClients = 256;
constexpr int kRequestsEach = 12;
#endif
constexpr int kSlowClients = 16;
constexpr int kWrongTokenClients = 8;
constexpr std::size_t kMaxConnections = 64;
constexpr int kFiles = 40;

std::size_t openDescriptors() { return NorvaneFiles::testing::entriesIn("/proc/self/fd"); }

long peakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool busy(const std::vector<json::object>& answers) {
  return answers.size() == 1 && answers[0].contains("error") &&
         answers[0].at("error") == "too many connections";
}

TEST(DaemonLoadTest, ConcurrentClientsAreAllServedWhileSlowAndWrongClientsKnock) {
  TempDir home;
  TempDir origin;
  for (int i = 0; i < kFiles; ++i) {
    origin.write("load/file-" + std::to_string(i) + ".bin", std::string(10'000 + i, 'a' + i % 26));
  }
  const std::size_t descriptorsBefore = openDescriptors();
  DaemonOptions options;
  options.origin = origin.path();
  options.maxConnections = kMaxConnections;
  auto daemon = std::make_unique<Daemon>(options, home.path());
  std::thread serving([&] { daemon->run(); });
  const int port = daemon->port();
  const std::string token =
      std::string(NorvaneFiles::parseJSON(readFile(daemon->configurationPath()))
                      .as_object()
                      .at("token")
                      .as_string());
  struct stat folder {};
  ASSERT_EQ(::stat((origin.path() / "load").c_str(), &folder), 0);
  const std::string loadId = std::to_string(folder.st_ino);
  std::vector<std::string> fileIds;
  for (int i = 0; i < kFiles; ++i) {
    struct stat file {};
    ::stat((origin.path() / "load" / ("file-" + std::to_string(i) + ".bin")).c_str(), &file);
    fileIds.push_back(std::to_string(file.st_ino));
  }

  // Slow clients: each holds a slot with half a request until the good clients are done.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    slow.back()->send("{\"op\": \"it");
  }
  std::atomic<bool> goodDone{false};
  std::atomic<int> wrongRefused{0};
  std::atomic<int> wrongOther{0};
  std::vector<std::thread> wrong;
  for (int i = 0; i < kWrongTokenClients; ++i) {
    wrong.emplace_back([&] {
      while (!goodDone) {
        auto answers = exchangeAnswers(port, {{"op", "item"}, {"id", "root"}}, "not-the-token");
        if (busy(answers)) continue;
        bool refused = answers.size() == 1 && answers[0].contains("error") &&
                       answers[0].at("error") == "wrong token";
        (refused ? wrongRefused : wrongOther)++;
      }
    });
  }

  std::atomic<int> answered{0};
  std::atomic<int> wrongAnswers{0};
  std::atomic<int> busyRefusals{0};
  std::atomic<std::size_t> peakDescriptors{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequestsEach; ++r) {
        const int kind = (c + r) % 3;
        const std::string& fileId = fileIds[static_cast<std::size_t>(c + r) % fileIds.size()];
        json::object request = kind == 0 ? json::object{{"op", "item"}, {"id", fileId}}
                               : kind == 1
                                   ? json::object{{"op", "list"}, {"id", loadId}}
                                   : json::object{{"op", "fetch"}, {"id", fileId}, {"end", 0}};
        std::vector<json::object> answers;
        for (;;) {
          answers = exchangeAnswers(port, request, token);
          if (!busy(answers)) break;
          ++busyRefusals;
        }
        bool right = !answers.empty() && !answers.back().contains("error");
        if (right && kind == 0) right = answers.back().contains("item");
        if (right && kind == 1) right = answers.back().at("items").as_array().size() == kFiles;
        if (right && kind == 2) right = answers.back().contains("path");
        (right ? answered : wrongAnswers)++;
        if (r % 4 == 0) {
          std::size_t now = openDescriptors();
          std::size_t seen = peakDescriptors;
          while (now > seen && !peakDescriptors.compare_exchange_weak(seen, now)) {
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  goodDone = true;
  for (auto& client : wrong) client.join();
  slow.clear();
  daemon->stop();
  serving.join();
  daemon.reset();

  EXPECT_EQ(answered, kClients * kRequestsEach);
  EXPECT_EQ(wrongAnswers, 0);
  EXPECT_GT(wrongRefused, 0);
  EXPECT_EQ(wrongOther, 0);
  // Each client holds one socket at a time, the daemon one per connection it serves (plus one
  // it is refusing) and a file for each fetch under way; the rest is the process's own.
  EXPECT_LE(peakDescriptors.load(), descriptorsBefore + kClients + kWrongTokenClients +
                                        kSlowClients + 3 * kMaxConnections + 16);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
  std::cout << "load: " << kClients << " clients x " << kRequestsEach << " requests in " << seconds
            << " s (" << static_cast<int>(answered / seconds) << " requests/s), " << busyRefusals
            << " busy refusals asked again, " << wrongRefused << " wrong-token refusals; peak "
            << peakDescriptors << " descriptors (" << descriptorsBefore
            << " before), peak resident " << peakResidentKilobytes() / 1024
            << " MiB (test process and daemon together)\n";
}

}  // namespace
}  // namespace NorvaneDaemon
