// The mount's tree store, in process (no FUSE), against baselines taken in the same run.
//
//   BM_MountFirstListingStoredAgainstMemory  the first listing of a 10,000-item folder through
//                              the mount's loader, from the request to its answer, with the tree
//                              store written behind it against the same listing kept in memory
//                              only (target: at most 1.2x); each round alternates the two
//   BM_MountStartOverAMillionStoredItems     a mount's start over a store holding a folder of
//                              1,000,000 items: the time to open the store and take its inode
//                              numbers, against reading the store's file once; then that
//                              folder's first listing from the store; the heap memory each
//                              adds, per item, and the store's size per item
//
// Every store is a temporary folder, gone when the program ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "items/item.h"
#include "mount/listing_loader.h"
#include "mount/mount_state.h"
#include "mount/tree_store.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "support/fake_extension.h"
#include "support/mount_items.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::mount {
namespace {

using NorvaneFiles::testing::FakeExtension;
using NorvaneFiles::testing::TempDir;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The bytes the program's heap holds in use now (freed memory kept by the allocator excluded).
double heapBytes() {
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

std::vector<ItemPointer> folderOf(int count, const std::string& parent) {
  std::vector<ItemPointer> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    const std::string id = parent + "-" + std::to_string(index);
    items.push_back(testing::fileItem(id, parent, "file-" + std::to_string(index) + ".txt",
                                      index * 37, 1000.0 + index));
  }
  return items;
}

// The loader's answer for one folder, waited for.
std::shared_ptr<const Listing> listThrough(ListingLoader& loader, Inode folder) {
  std::mutex mutex;
  std::condition_variable answered;
  std::shared_ptr<const Listing> result;
  bool done = false;
  loader.withListing(folder, [&](std::shared_ptr<const Listing> listing, int) {
    std::lock_guard lock(mutex);
    result = std::move(listing);
    done = true;
    answered.notify_all();
  });
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return done; });
  return result;
}

void BM_MountFirstListingStoredAgainstMemory(benchmark::State& state) {
  FakeExtension extension;
  extension.setListing(testing::kRootContainerId, folderOf(10'000, "root"));
  double stored = 0, memory = 0;
  for (auto _ : state) {
    for (bool withStore : {false, true}) {
      state.PauseTiming();
      TempDir folder;
      UniqueFd descriptor(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto store =
          withStore ? std::make_unique<TreeStore>(descriptor.get(), folder.path()) : nullptr;
      auto tree = std::make_unique<MountState>(Owner{0, 0}, now(), store.get());
      auto loader = std::make_unique<ListingLoader>(extension, *tree);
      state.ResumeTiming();
      auto start = Clock::now();
      auto listing = listThrough(*loader, kRootInode);
      (withStore ? stored : memory) += millisecondsSince(start);
      state.PauseTiming();
      if (!listing || listing->entries().size() != 10'000) state.SkipWithError("listing missing");
      tree->waitForStore();
      loader.reset();
      tree.reset();
      store.reset();
      state.ResumeTiming();
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stored_ms"] = stored / n;
  state.counters["memory_ms"] = memory / n;
}
BENCHMARK(BM_MountFirstListingStoredAgainstMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int kMillion = 1'000'000;

// A store holding a root with one folder of 1,000,000 items, made once for the run.
struct MillionStore {
  TempDir folder;
  UniqueFd descriptor{::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  Inode big = kRootInode + 1;

  MillionStore() {
    TreeStore store(descriptor.get(), folder.path());
    TreeChange change;
    change.inodes.emplace_back(big, "big");
    change.listings.push_back({kRootInode, {{big, testing::folderItem("big", "root", "big")}}});
    TreeChange::Listing listing{big, {}};
    listing.items.reserve(kMillion);
    Inode next = big + 1;
    for (const ItemPointer& item : folderOf(kMillion, "big")) {
      change.inodes.emplace_back(next, item->itemIdentifier().rawValue());
      listing.items.push_back({next++, item});
    }
    change.listings.push_back(std::move(listing));
    change.anchor = NSFileProviderSyncAnchor{"a1"};
    store.write({change});
  }
  double storeBytes() const {
    double bytes = 0;
    for (const char* name : {"tree.db", "tree.db-wal"}) {
      std::error_code error;
      auto size = std::filesystem::file_size(folder.path() / name, error);
      if (!error) bytes += static_cast<double>(size);
    }
    return bytes;
  }
};

void BM_MountStartOverAMillionStoredItems(benchmark::State& state) {
  static MillionStore setup;
  double startMs = 0, readMs = 0, listMs = 0, startBytes = 0, listBytes = 0;
  FakeExtension extension;  // never asked: the folder is stored
  for (auto _ : state) {
    auto read = Clock::now();
    {
      std::ifstream file(setup.folder.path() / "tree.db", std::ios::binary);
      std::vector<char> buffer(1 << 20);
      while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
      }
    }
    readMs += millisecondsSince(read);
    const double before = heapBytes();
    auto start = Clock::now();
    auto store = std::make_unique<TreeStore>(setup.descriptor.get(), setup.folder.path());
    auto tree = std::make_unique<MountState>(Owner{0, 0}, now(), store.get());
    startMs += millisecondsSince(start);
    const double started = heapBytes();
    auto loader = std::make_unique<ListingLoader>(extension, *tree);
    auto listed = Clock::now();
    auto listing = listThrough(*loader, setup.big);
    listMs += millisecondsSince(listed);
    const double afterListing = heapBytes();
    if (!listing || listing->entries().size() != kMillion || extension.listings() != 0) {
      state.SkipWithError("the stored folder was not listed from the store");
    }
    startBytes += started - before;
    listBytes += afterListing - started;
    state.PauseTiming();
    listing.reset();
    loader.reset();
    tree.reset();
    store.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = startMs / n;
  state.counters["read_store_ms"] = readMs / n;
  state.counters["list_from_store_ms"] = listMs / n;
  state.counters["start_B_per_item"] = startBytes / n / kMillion;
  state.counters["listing_B_per_item"] = listBytes / n / kMillion;
  state.counters["store_B_per_item"] = setup.storeBytes() / kMillion;
}
BENCHMARK(BM_MountStartOverAMillionStoredItems)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace NorvaneFiles::mount
