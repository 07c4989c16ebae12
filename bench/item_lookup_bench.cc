// One item lookup through the daemon link (configuration read, connect, send, one answer,
// decode) against a bare connect-send-receive of the same bytes on the same loopback peer.
// The "ratio" counter is lookup time over bare time, both measured in the same loop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>

#include "daemon/daemon_request.h"
#include "daemon/requests.h"
#include "items/item.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kAnswer =
    R"({"item":{"id":"17","parent":"root","name":"report.pdf","size":512,"created":90.5}})"
    "\n";

// What the daemon link does, without any of it: connect, send the line, read to the line feed.
void bareExchange(int port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[65536];
  while (received.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  benchmark::DoNotOptimize(received);
}

void lookUp() {
  json::object answer = DaemonRequest::ask(itemRequest(NSFileProviderItemIdentifier("17")));
  auto item = Item::make(member(answer, "item"));
  if (!item) std::abort();
  benchmark::DoNotOptimize(item);
}

void BM_ItemLookupAgainstBareExchange(benchmark::State& state) {
  testing::TestHome home;
  testing::ScriptedDaemon daemon(home, "bench-token");
  daemon.otherwise(testing::Script{{testing::Send{kAnswer}}});
  const std::string line =
      writeJSON(json::object{{"op", "item"}, {"id", "17"}, {"token", "bench-token"}}) + "\n";

  Clock::duration lookupTime{}, bareTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    lookUp();
    auto t1 = Clock::now();
    bareExchange(daemon.port(), line);
    auto t2 = Clock::now();
    lookupTime += t1 - t0;
    bareTime += t2 - t1;
  }
  auto micros = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["lookup_us"] = micros(lookupTime);
  state.counters["bare_us"] = micros(bareTime);
  state.counters["ratio"] = micros(lookupTime) / micros(bareTime);
}
BENCHMARK(BM_ItemLookupAgainstBareExchange)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace NorvaneFiles
