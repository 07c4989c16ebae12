// The content cache within its bound: the least recently opened items go first, down to 90% of
// the bound, never an open, busy or pinned one; what an earlier run left is counted at start; a
// write that meets a full disk asks for room and is tried once more.
#include <atomic>
#include <fstream>
#include <set>

#include "mount/cache_bound.h"
#include "mount/content_cache_fixture.h"
#include "platform/file_copy.h"

namespace NorvaneFiles::testing {
namespace {

using mount::CacheBound;
using Outcome = ContentCache::EvictOutcome;

NSFileProviderItemIdentifier id(const std::string& name) {
  return NSFileProviderItemIdentifier(name);
}

class CacheBoundTest : public ContentCacheTest {
 protected:
  void TearDown() override {
    unbind();
    ContentCacheTest::TearDown();
  }
  void unbind() {
    if (cache) cache->keepSpaceWith(nullptr);
    bound.reset();
  }

  // A bound of `max` bytes (no free space asked for) over the cache, started.
  void bindTo(std::int64_t max) {
    cache->onEvicted([this](const NSFileProviderItemIdentifier& item, mount::Inode) {
      std::lock_guard lock(evictedMutex);
      evicted.push_back(item.rawValue());
    });
    bound = std::make_unique<CacheBound>(*cache, *store, CacheBound::Limits{max, 0},
                                         [this](const NSFileProviderItemIdentifier& item) {
                                           return pinned.contains(item.rawValue());
                                         });
    cache->keepSpaceWith(bound.get());
    bound->start();
  }
  // Opens `name` and reads it whole (fetched unless cached), then closes it unless `keepOpen`.
  std::unique_ptr<ContentCache::OpenFile> readWhole(const std::string& name, std::int64_t size,
                                                    bool keepOpen = false) {
    source->deliverEveryFetch(size);
    auto file = open(name, size);
    EXPECT_EQ(bytesOf(read(*file, 0, static_cast<std::size_t>(size))->wait()), patterned(size))
        << name;
    if (!keepOpen) cache->release(std::move(file));
    cache->waitForRecords();
    EXPECT_TRUE(bound->waitSettled());
    return file;
  }
  std::set<std::string> cached(const std::vector<std::string>& names) {
    std::set<std::string> held;
    for (const std::string& name : names) {
      if (cache->presentBytes(id(name)) > 0) held.insert(name);
    }
    return held;
  }
  std::int64_t used() { return store->ledger().totals().allocated; }

  std::set<std::string> pinned;
  std::mutex evictedMutex;
  std::vector<std::string> evicted;  // guarded by evictedMutex
  std::unique_ptr<CacheBound> bound;
};

TEST_F(CacheBoundTest, TheLeastRecentlyOpenedGoFirstDownToNinetyPercent) {
  bindTo(4 * MiB + MiB / 2);
  for (const char* name : {"a", "b", "c", "d", "e"}) readWhole(name, MiB);
  // Five MiB passed the bound: the oldest went, down to 90% of it (four left).
  EXPECT_EQ(cached({"a", "b", "c", "d", "e"}), (std::set<std::string>{"b", "c", "d", "e"}));
  // Opened again (read from the cache, no fetch), "b" is no longer the oldest.
  const std::size_t fetches = source->calls().size();
  readWhole("b", MiB);
  EXPECT_EQ(source->calls().size(), fetches);
  readWhole("f", MiB);
  readWhole("g", MiB);
  EXPECT_EQ(cached({"a", "b", "c", "d", "e", "f", "g"}),
            (std::set<std::string>{"b", "e", "f", "g"}));
  EXPECT_LE(used(), 4 * MiB + MiB / 2);
  {
    std::lock_guard lock(evictedMutex);
    EXPECT_EQ(evicted, (std::vector<std::string>{"a", "c", "d"}));
  }
  // An evicted file reads right again: fetched anew.
  readWhole("a", MiB);
  EXPECT_EQ(source->calls().size(), fetches + 3);
  EXPECT_EQ(cache->presentBytes(id("a")), MiB);
}

TEST_F(CacheBoundTest, AnOpenFileLargerThanTheBoundStaysUntilClosed) {
  bindTo(2 * MiB + MiB / 2);
  readWhole("small", MiB);
  auto big = readWhole("big", 4 * MiB, true);
  // The bound is passed, but an open file's bytes stay while it is open; others go.
  EXPECT_EQ(cache->presentBytes(id("big")), 4 * MiB);
  EXPECT_EQ(cache->presentBytes(id("small")), 0);
  auto answer = read(*big, 3 * MiB, 100);
  ASSERT_TRUE(answer->answered()) << "served from the cache, with no fetch";
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100, 3 * MiB));
  answer.reset();
  cache->release(std::move(big));
  ASSERT_TRUE(bound->waitSettled());
  EXPECT_EQ(cache->presentBytes(id("big")), 0) << "closed, it goes";
  EXPECT_EQ(used(), 0);
}

TEST_F(CacheBoundTest, PinnedItemsAreNeverEvicted) {
  pinned = {"kept"};
  bindTo(2 * MiB + MiB / 2);
  for (const char* name : {"kept", "a", "b", "c"}) readWhole(name, MiB);
  EXPECT_EQ(cached({"kept", "a", "b", "c"}), (std::set<std::string>{"kept", "c"}));
}

TEST_F(CacheBoundTest, AnOpenFileIsNotEvictedAndAClosedOneIs) {
  source->deliverEveryFetch(MiB);
  auto file = open("open", MiB);
  EXPECT_EQ(bytesOf(read(*file, 0, MiB)->wait()), patterned(MiB));
  cache->waitForRecords();
  EXPECT_EQ(cache->evict(id("open")), Outcome::inUse);
  cache->release(std::move(file));
  EXPECT_EQ(cache->evict(id("open")), Outcome::evicted);
  EXPECT_EQ(cache->presentBytes(id("open")), 0);
  EXPECT_EQ(cache->evict(id("open")), Outcome::notCached);
  EXPECT_EQ(cache->evict(id("never")), Outcome::notCached);
  EXPECT_TRUE(std::filesystem::is_empty(store->folder() / "items"));
}

TEST_F(CacheBoundTest, AFileBeingFetchedIsNotEvicted) {
  auto file = open("fetching", 8 * MiB);
  auto answer = read(*file, 0, 100);
  source->waitForCalls(1);
  cache->release(std::move(file));
  EXPECT_EQ(cache->evict(id("fetching")), Outcome::inUse);
  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100));
  cache->waitForRecords();
  EXPECT_EQ(cache->evict(id("fetching")), Outcome::evicted);
}

TEST_F(CacheBoundTest, WhatAnEarlierRunLeftIsCountedAtStart) {
  bindTo(64 * MiB);
  for (const char* name : {"a", "b", "c"}) readWhole(name, MiB);
  auto partial = open("part", 8 * MiB);
  source->deliverEveryFetch(8 * MiB);
  EXPECT_EQ(bytesOf(read(*partial, 0, 100)->wait()), patterned(100));
  cache->release(std::move(partial));
  cache->waitForRecords();
  const std::int64_t before = used();
  unbind();
  // Bytes a killed run left without their record are of no use: removed when counted.
  { std::ofstream(store->folder() / "items" / "stray.data") << std::string(100000, 'x'); }
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  EXPECT_EQ(used(), 0);
  bindTo(64 * MiB);
  ASSERT_TRUE(bound->waitSettled());
  EXPECT_EQ(used(), before);
  mount::CacheLedger::Totals totals = store->ledger().totals();
  EXPECT_EQ(totals.materialized, 3);
  EXPECT_EQ(totals.partial, 1);
  EXPECT_FALSE(std::filesystem::exists(store->folder() / "items" / "stray.data"));
}

TEST_F(CacheBoundTest, CountingAtStartLeavesANewItemsFilesAlone) {
  // An item whose first bytes are still coming has a data file and no record yet (a range past
  // the first byte: copied into that data file).
  auto file = open("new", 8 * MiB);
  auto answer = read(*file, 2 * MiB, 100);
  source->waitForCalls(1);
  bindTo(64 * MiB);
  ASSERT_TRUE(bound->waitSettled());
  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100, 2 * MiB));
  cache->release(std::move(file));
  cache->waitForRecords();
  unbind();
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  auto again = open("new", 8 * MiB);
  auto kept = read(*again, 2 * MiB, 100);
  ASSERT_TRUE(kept->answered()) << "its bytes and record were kept: no fetch";
  EXPECT_EQ(bytesOf(kept->wait()), patterned(100, 2 * MiB));
  kept.reset();
  cache->release(std::move(again));
}

TEST_F(CacheBoundTest, LeastRecentlyOpenedByTheTimesAnEarlierRunRecorded) {
  bindTo(64 * MiB);
  for (const char* name : {"a", "b", "c"}) readWhole(name, MiB);
  unbind();
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  // The tree store says "a" was opened last; the data files' times say it was first.
  store->ledger().openedBefore({{"a", 4e9}});
  bindTo(2 * MiB + MiB / 2);
  ASSERT_TRUE(bound->waitSettled());
  EXPECT_EQ(cached({"a", "b", "c"}), (std::set<std::string>{"a", "c"}));
}

// A keeper that records what it is asked and frees nothing, saying it did or did not.
class FakeKeeper final : public mount::SpaceKeeper {
 public:
  explicit FakeKeeper(bool frees) : frees_(frees) {}
  void usageChanged() override {}
  bool makeRoom(std::int64_t bytes) override {
    asked += bytes;
    return frees_;
  }
  std::atomic<std::int64_t> asked = 0;

 private:
  const bool frees_;
};

struct RoomCase {
  const char* where;  // "copy": taking the bytes in; "staging": the fetch itself
  bool roomMade;
};

class RoomMakingTest : public ContentCacheTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RoomMakingTest, AWriteThatMeetsAFullDiskAsksForRoomAndTriesOnce) {
  const RoomCase& c = GetParam();
  const bool inCopy = std::string(c.where) == "copy";
  auto failures = std::make_shared<std::atomic<int>>(inCopy ? 1 : 0);
  options.copyBytes = [failures](int from, int to, std::int64_t offset, std::int64_t length) {
    if (failures->fetch_sub(1) > 0) throw FileCopyError(ENOSPC, true);
    return copyBytesAt(from, to, offset, length);
  };
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  FakeKeeper keeper(c.roomMade);
  cache->keepSpaceWith(&keeper);
  // A range past the first byte is copied into the data file, not taken whole.
  auto file = open("big", 8 * MiB);
  auto answer = read(*file, 2 * MiB, 100);
  source->waitForCalls(1);
  if (inCopy) {
    source->deliver(0, 8 * MiB);
  } else {
    source->fail(0, ENOSPC);
    if (c.roomMade) {
      source->waitForCalls(2);
      source->deliver(1, 8 * MiB);
    }
  }
  ReadResult result = answer->wait();
  EXPECT_GT(keeper.asked.load(), 0);
  if (c.roomMade) {
    EXPECT_EQ(bytesOf(result), patterned(100, 2 * MiB));
  } else {
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(cache->presentBytes(id("big")), 0);
  }
  cache->release(std::move(file));
  cache->waitForRecords();
  cache->keepSpaceWith(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomMakingTest,
                         ::testing::Values(RoomCase{"copy", true}, RoomCase{"copy", false},
                                           RoomCase{"staging", true}, RoomCase{"staging", false}),
                         [](const auto& info) {
                           return std::string(info.param.where) +
                                  (info.param.roomMade ? "RoomMade" : "NoRoom");
                         });

}  // namespace
}  // namespace NorvaneFiles::testing
