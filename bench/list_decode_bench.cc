// Decoding a large listing: a one-line "list" answer of 100,000 item objects (about 12 MB),
// against a bare Boost.JSON parse of the same bytes.
//
//   BareParse           json::parse of the line into a tree, then freed
//   DecodeAndDeliver    parseJSON + the listing's item decoding + a no-op observer (the way
//                       answers were read before listings were decoded as they arrive)
//   ListThroughDaemon   the whole listing: a scripted peer sends the line over loopback TCP,
//                       the enumerator decodes it as it arrives and delivers
//   ListOverBareParse   the last and the first interleaved in every iteration, so that both see
//                       the same machine; reports their ratio (target: at most 1.3)
//   ListPeakMemory      the heap that one whole listing holds at its peak, above what was held
//                       before it, in bytes, per item and as a multiple of the answer's size
//                       (target: at most 2)
//   ConsoleListingPeakMemory  the same for 1,000,000 items through `norvane-files list`
//
// Memory is counted by the operator new below, on the benchmark's own thread and only while a
// measurement is on, so the timed benchmarks pay nothing for it. The peer's threads are not
// counted: their copy of the answer is the daemon's, not the extension's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "console.h"
#include "enumeration/enumeration_answers.h"
#include "enumeration/enumerator.h"
#include "platform/unique_fd.h"
#include "support/scripted_daemon.h"

namespace {

struct HeapCount {
  bool on = false;
  long long held = 0;
  long long peak = 0;
};
thread_local HeapCount heap;

void* allocate(std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  if (heap.on) {
    heap.held += static_cast<long long>(malloc_usable_size(block));
    heap.peak = std::max(heap.peak, heap.held);
  }
  return block;
}

void release(void* block) noexcept {
  if (block && heap.on) heap.held -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}

// The peak heap that `work` holds on this thread above what it held before.
template <class Work>
long long peakExtraBytes(Work&& work) {
  heap = HeapCount{true, 0, 0};
  work();
  heap.on = false;
  return heap.peak;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace NorvaneFiles {
namespace {

constexpr int kItemCount = 100000;

// {"items":[...]} with files of several types and folders, as a daemon would list a large
// folder, and the line feed that ends it.
// The item object number `i` of a large folder's listing: files of several types and folders.
json::object listedItemObject(int i) {
  static const char* const kExtensions[] = {"pdf", "txt", "jpg", "md", "zip", "unknownext"};
  json::object item{{"id", "item-" + std::to_string(1000000 + i)},
                    {"parent", i % 10 == 0 ? "root" : "folder-" + std::to_string(i / 100)},
                    {"created", 1700000000.25 + i}};
  if (i % 7 == 0) {
    item["name"] = "Folder number " + std::to_string(i);
  } else {
    item["name"] = "Quarterly report " + std::to_string(i) + "." + kExtensions[i % 6];
    item["size"] = 1024 * (i % 5000);
  }
  return item;
}

// {"items":[...]} of `count` items, as a daemon would list a large folder, and the line feed
// that ends it. Written item by item, so that no tree of the whole answer is ever built.
std::string answerLineOf(int count) {
  std::string line = "{\"items\":[";
  for (int i = 0; i < count; ++i) {
    if (i) line += ',';
    line += json::serialize(listedItemObject(i));
  }
  return line + "]}\n";
}

const std::string& answerLine() {
  static const std::string line = answerLineOf(kItemCount);
  return line;
}

class NoOpObserver final : public NSFileProviderEnumerationObserver {
 public:
  void didEnumerateItems(std::vector<ItemPointer> updatedItems) override {
    delivered += updatedItems.size();
  }
  void finishEnumeratingUpToPage(std::optional<NSFileProviderPage>) override {}
  void finishEnumeratingWithError(NSError error) override { failure = std::move(error); }

  std::size_t delivered = 0;
  std::optional<NSError> failure;
};

// A test home with a scripted daemon in it.
class ListingPeer {
 public:
  // The next connection gets the answer line. The copy is made here, outside any timing.
  void queueAnswer() { daemon.answer(answerLine()); }

 private:
  testing::TestHome home;
  testing::ScriptedDaemon daemon{home};
};

// One listing through the daemon; false (and the benchmark marked failed) when it did not
// arrive whole.
bool listThroughDaemon(benchmark::State& state) {
  auto observer = std::make_shared<NoOpObserver>();
  Enumerator(NSFileProviderItemIdentifier("folder-1")).enumerateItemsForObserver(observer, {});
  if (observer->failure || observer->delivered != kItemCount) {
    state.SkipWithError("the listing did not arrive whole");
    return false;
  }
  return true;
}

void countAnswerBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerLine().size()));
}

void BareParse(benchmark::State& state) {
  for (auto _ : state) {
    json::value value = json::parse(answerLine());
    benchmark::DoNotOptimize(value);
  }
  countAnswerBytes(state);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);

void DecodeAndDeliver(benchmark::State& state) {
  const std::string_view line(answerLine().data(), answerLine().size() - 1);
  for (auto _ : state) {
    NoOpObserver observer;
    observer.didEnumerateItems(listedItems(parseJSON(line).as_object()));
    benchmark::DoNotOptimize(observer.delivered);
  }
  countAnswerBytes(state);
}
BENCHMARK(DecodeAndDeliver)->Unit(benchmark::kMillisecond);

void ListThroughDaemon(benchmark::State& state) {
  ListingPeer peer;
  for (auto _ : state) {
    state.PauseTiming();
    peer.queueAnswer();
    state.ResumeTiming();
    if (!listThroughDaemon(state)) break;
  }
  countAnswerBytes(state);
}
BENCHMARK(ListThroughDaemon)->Unit(benchmark::kMillisecond);

// Wall-clock and this thread's processor time, in seconds.
struct Clocks {
  double wall = 0;
  double cpu = 0;

  static Clocks now() {
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
        static_cast<double>(cpu.tv_sec) + 1e-9 * static_cast<double>(cpu.tv_nsec)};
  }
  Clocks operator-(const Clocks& earlier) const { return {wall - earlier.wall, cpu - earlier.cpu}; }
  Clocks& operator+=(const Clocks& more) {
    wall += more.wall;
    cpu += more.cpu;
    return *this;
  }
};

// The ratio as wall-clock time and, less exposed to other work on the machine, as this thread's
// processor time (which leaves out the peer's sending but keeps the extension's reading).
void ListOverBareParse(benchmark::State& state) {
  ListingPeer peer;
  Clocks bareTotal, listTotal;
  bool bareFirst = true;
  for (auto _ : state) {
    peer.queueAnswer();
    Clocks bare, list;
    // Each goes first every other time, so that neither pays for what the other leaves behind
    // (a heap full of freed blocks, cold caches).
    for (int turn = 0; turn < 2; ++turn) {
      const Clocks start = Clocks::now();
      if ((turn == 0) == bareFirst) {
        json::value value = json::parse(answerLine());
        benchmark::DoNotOptimize(value);
        bare = Clocks::now() - start;
      } else {
        if (!listThroughDaemon(state)) return;
        list = Clocks::now() - start;
      }
    }
    bareFirst = !bareFirst;
    bareTotal += bare;
    listTotal += list;
    state.SetIterationTime(bare.wall + list.wall);
  }
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["bareParseMs"] = 1e3 * bareTotal.wall / iterations;
  state.counters["listMs"] = 1e3 * listTotal.wall / iterations;
  state.counters["ratio"] = listTotal.wall / bareTotal.wall;
  state.counters["cpuRatio"] = listTotal.cpu / bareTotal.cpu;
}
BENCHMARK(ListOverBareParse)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

void ListPeakMemory(benchmark::State& state) {
  ListingPeer peer;
  long long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peer.queueAnswer();
    state.ResumeTiming();
    bool whole = true;
    peak = std::max(peak, peakExtraBytes([&] { whole = listThroughDaemon(state); }));
    if (!whole) break;
  }
  const double answerBytes = static_cast<double>(answerLine().size());
  state.counters["answerMB"] = answerBytes / 1e6;
  state.counters["peakExtraMB"] = static_cast<double>(peak) / 1e6;
  state.counters["peakOverAnswer"] = static_cast<double>(peak) / answerBytes;
  state.counters["bytesPerItem"] = static_cast<double>(peak) / kItemCount;
}
BENCHMARK(ListPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Standard output goes to /dev/null while it lives.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(null.get(), STDOUT_FILENO);
  }
  ~QuietStandardOutput() {
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
  }

 private:
  UniqueFd saved_;
};

// A listing of 1,000,000 items through the console (`norvane-files list`, in this process, its
// printed lines thrown away): the heap it holds at its peak above what was held before, from the
// request to the last line printed. The console prints the whole listing as one line, so this
// counts the printing too.
void ConsoleListingPeakMemory(benchmark::State& state) {
  constexpr int kCount = 1'000'000;
  const std::string line = answerLineOf(kCount);
  testing::TestHome home;
  testing::ScriptedDaemon daemon{home};
  long long peak = 0;
  int status = -1;
  for (auto _ : state) {
    state.PauseTiming();
    daemon.answer(line);
    state.ResumeTiming();
    QuietStandardOutput quiet;
    peak = peakExtraBytes([&] {
      const char* argv[] = {"norvane-files", "list", "folder-1"};
      status = console::runConsole(3, argv);
    });
  }
  if (status != 0) state.SkipWithError("the console's listing failed");
  state.counters["items"] = kCount;
  state.counters["answerMB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["peakExtraMB"] = static_cast<double>(peak) / 1e6;
  state.counters["peakOverAnswer"] = static_cast<double>(peak) / static_cast<double>(line.size());
}
BENCHMARK(ConsoleListingPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace NorvaneFiles
