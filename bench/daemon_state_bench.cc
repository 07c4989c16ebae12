// The daemon's lasting state, measured against baselines taken in the same run.
//
//   BM_DaemonStartUnchanged    the daemon program started over an origin of 100,000 entries
//                              whose state it stored at its last stop, nothing changed since:
//                              the time until it says it listens (open and check the state, scan
//                              the origin, compare, serve) against `find ORIGIN -printf ''` of
//                              the same tree (target: at most 3x), and its peak resident memory
//                              by then; and against `find ORIGIN -size -1k -printf ''`, which
//                              reads every entry's status as the daemon must
//   BM_DaemonStart1000Changes  the same with 1,000 files written to while it was stopped
//   BM_JournalBurstStored      a burst of 10,000 creations in the origin of an in-process tree,
//   BM_JournalBurstInMemory    a lookup after every 100 of them and a "changes" at the end, with
//                              the journal in SQLite and in memory only; the stored one counts
//                              its commits
//
// The programs run in an isolated home (root, as bench/run.sh is run for the mount figures);
// without one the start benchmarks say why they skip. Every origin and state is a temporary
// folder, gone when the program ends.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "origin.h"
#include "state_store.h"
#include "support/child_process.h"
#include "support/isolated_home.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::ChildProcess;
using NorvaneFiles::testing::IsolatedHome;
using NorvaneFiles::testing::runProgram;
using NorvaneFiles::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // with the folders: 100,000 entries and the root

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The origin of 100,000 entries and a home for the daemon, made once for the run.
struct StartSetup {
  TempDir origin;
  IsolatedHome home;
  int round = 0;

  StartSetup() {
    for (int folder = 0; folder < kFolders; ++folder) {
      auto path = origin.path() / ("folder-" + std::to_string(folder));
      std::filesystem::create_directory(path);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        std::ofstream(path / ("file-" + std::to_string(file) + ".txt")) << file;
      }
    }
  }
};

StartSetup& startSetup() {
  static StartSetup setup;
  return setup;
}

long peakResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Starts the daemon and waits for its "listening" line: the time it took, or a negative value.
double startDaemon(StartSetup& setup, long& peakKilobytes) {
  auto start = Clock::now();
  ChildProcess daemon(NORVANE_DAEMON_PROGRAM, {"--origin", setup.origin.path().string()},
                      setup.home);
  std::optional<std::string> line = daemon.readLine();
  double elapsed = millisecondsSince(start);
  if (!line || line->rfind("listening on", 0) != 0) return -1;
  peakKilobytes = peakResidentKilobytes(daemon.pid());
  daemon.signal(SIGTERM);
  return daemon.wait() == 0 ? elapsed : -1;
}

void daemonStart(benchmark::State& state, int changes) {
  if (auto why = IsolatedHome::unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  StartSetup& setup = startSetup();
  long peak = 0;
  if (startDaemon(setup, peak) < 0) {  // stores the state, untimed
    state.SkipWithError("the daemon did not start");
    return;
  }
  double startTotal = 0, findTotal = 0, findStatTotal = 0;
  long peakMost = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++setup.round;
    for (int i = 0; i < changes; ++i) {
      auto file = setup.origin.path() / ("folder-" + std::to_string(i % kFolders)) /
                  ("file-" + std::to_string(i / kFolders) + ".txt");
      std::ofstream(file, std::ios::app) << setup.round;
    }
    state.ResumeTiming();
    auto found = Clock::now();
    runProgram("/usr/bin/find", {setup.origin.path().string(), "-printf", ""}, setup.home);
    findTotal += millisecondsSince(found);
    // A walk that reads every entry's status too, as the daemon must.
    auto statted = Clock::now();
    runProgram("/usr/bin/find", {setup.origin.path().string(), "-size", "-1k", "-printf", ""},
               setup.home);
    findStatTotal += millisecondsSince(statted);
    double started = startDaemon(setup, peak);
    if (started < 0) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    startTotal += started;
    peakMost = std::max(peakMost, peak);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = startTotal / n;
  state.counters["find_ms"] = findTotal / n;
  state.counters["find_stat_ms"] = findStatTotal / n;
  state.counters["peak_rss_MB"] = static_cast<double>(peakMost) / 1024.0;
  state.counters["entries_k"] = (kFolders * (kFilesPerFolder + 1)) / 1000.0;
}

void BM_DaemonStartUnchanged(benchmark::State& state) { daemonStart(state, 0); }
void BM_DaemonStart1000Changes(benchmark::State& state) { daemonStart(state, 1000); }
BENCHMARK(BM_DaemonStartUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DaemonStart1000Changes)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kBurst = 10'000;

// A burst of creations with a lookup every 100 and a "changes" at the end.
void journalBurst(benchmark::State& state, bool stored) {
  std::uint64_t commits = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir origin, home;
    std::unique_ptr<StateStore> store;
    std::unique_ptr<Tree> tree;
    if (stored) {
      store = std::make_unique<StateStore>(home.path() / "state.db",
                                           Origin(origin.path()).identity(), 2 * kBurst);
      tree = std::make_unique<Tree>(Origin(origin.path()), *store, 2 * kBurst);
    } else {
      tree = std::make_unique<Tree>(Origin(origin.path()), "burst", 2 * kBurst);
    }
    const std::string anchor = tree->anchor();
    const std::uint64_t before = store ? store->commits() : 0;
    state.ResumeTiming();
    auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      std::ofstream(origin.path() / ("new-" + std::to_string(i))) << i;
      if (i % 100 == 99) tree->current();
    }
    auto changes = tree->changesSince(anchor);
    total += millisecondsSince(start);
    if (!changes || changes->updated.size() != kBurst) state.SkipWithError("changes missing");
    if (store) commits += store->commits() - before;
    state.PauseTiming();
    tree.reset();
    store.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["burst_ms"] = total / n;
  state.counters["commits"] = static_cast<double>(commits) / n;
}

void BM_JournalBurstStored(benchmark::State& state) { journalBurst(state, true); }
void BM_JournalBurstInMemory(benchmark::State& state) { journalBurst(state, false); }
BENCHMARK(BM_JournalBurstStored)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JournalBurstInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace NorvaneDaemon
