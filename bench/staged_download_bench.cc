// A staged download of a 1 GiB file against a plain `cp` of the same file, in the same run.
// The daemon's side is a scripted peer that reports the file at once, so the figure is the
// extension's own cost: the connection, the answers and the staging copy. bench/run.sh prints
// the ratio of the two.
//
// Disk use stays at the file and one copy: each copy is removed before the next iteration, and
// the temporary home with the file goes when the program exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "content/download_progress.h"
#include "content/staged_download.h"
#include "platform/unique_fd.h"
#include "support/scripted_daemon.h"
#include "support/staging_directory.h"

namespace NorvaneFiles {
namespace {

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;

// Made on first use and kept for the run: a temporary home whose cache folder holds the
// daemon's file, the scripted daemon and the staging folder.
struct Setup {
  testing::TestHome home;
  testing::ScriptedDaemon daemon{home};
  testing::StagingDirectory staging;
  std::filesystem::path file;

  Setup() {
    file = home.writeCacheFile("large.bin", "");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (std::int64_t written = 0; written < kFileSize; written += 1 << 20) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Whether the staging folder's file system clones files (FICLONE).
bool stagingClones(const Setup& s) {
  auto probe = s.staging.path() / "clone-probe";
  bool clones;
  {
    UniqueFd from(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd to(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    clones = from && to && ::ioctl(to.get(), FICLONE, from.get()) == 0;
  }
  std::filesystem::remove(probe);
  return clones;
}

std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void BM_CopyWithCp(benchmark::State& state) {
  Setup& s = setup();
  const auto target = s.staging.path() / "cp-copy";
  const std::string command = "cp " + quoted(s.file) + " " + quoted(target);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_StagedDownload(benchmark::State& state) {
  Setup& s = setup();
  state.SetLabel(stagingClones(s) ? "file system clones" : "file system does not clone");
  const NSFileProviderItemIdentifier identifier("large");
  for (auto _ : state) {
    s.daemon.answer(testing::answerLine({{"arrived", kFileSize / 2}}) +
                    testing::answerLine({{"path", s.file.string()}, {"arrived", kFileSize}}));
    auto progress = downloadProgress(kFileSize);
    Staged staged = fetchStaged(identifier, 0, 0, *progress);
    state.PauseTiming();
    std::filesystem::remove(staged.copy);
    progress.reset();  // closes the connection
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StagedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace NorvaneFiles
