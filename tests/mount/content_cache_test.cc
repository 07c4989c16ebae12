// The content cache without FUSE: reads served from the data file, fetches shared by the reads
// that need them, interrupts, failures, drops racing deliveries, and what a later run reuses.
#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mount/content_cache_fixture.h"
#include "support/mount_items.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::ElementsAre;

// The source is scripted: a fetch stays open until the test calls deliver with the index of the
// call and the size of the whole item. That is why the first read can be seen waiting, and why the
// second, needing no deliver, proves that its bytes came from the disk.
TEST_F(ContentCacheTest, FetchesMissingBytesOnceAndThenServesThemFromTheDisk) {
  auto file = open("big", 8 * MiB);
  auto first = read(*file, 5 * MiB + 3, 4 * KiB);
  ASSERT_EQ(source->calls().size(), 1u);
  // The read spans 5 MiB + 3 to 5 MiB + 4099, which lies inside one 1 MiB block, so the fetch is
  // widened to exactly that block.
  EXPECT_EQ(source->calls()[0].wanted, (ByteRange{5 * MiB, 6 * MiB}));
  EXPECT_EQ(source->calls()[0].alignment, MiB);
  EXPECT_FALSE(first->answered());

  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(first->wait()), patterned(4 * KiB, 5 * MiB + 3));
  auto other = open("big", 8 * MiB);  // another program
  auto again = read(*other, 5 * MiB + 100, 8 * KiB);
  ASSERT_TRUE(again->answered());
  EXPECT_EQ(bytesOf(again->wait()), patterned(8 * KiB, 5 * MiB + 100));
  EXPECT_EQ(source->calls().size(), 1u);

  NSFileProviderItemIdentifier item("big");
  EXPECT_EQ(cache->presentBytes(item), MiB);
  // One block of 1048576 bytes is present out of 8 × 1048576 = 8388608.
  EXPECT_EQ(cache->state(item, 8 * MiB), "partial 1048576 of 8388608");
  {
    std::lock_guard lock(addedMutex);
    // One delivery gives one entry, although two handles were opened and two reads answered.
    EXPECT_THAT(added, ElementsAre(7u));
  }
  // Records are written apart from the answers, so a read being answered does not mean that its
  // record can be found yet.
  cache->waitForRecords();
  EXPECT_EQ(store->record("big")->present.ranges(), (std::vector<ByteRange>{{5 * MiB, 6 * MiB}}));
}

TEST_F(ContentCacheTest, AFileNoLargerThanABlockIsFetchedWhole) {
  auto file = open("small", 100 * KiB);
  auto answer = read(*file, 10, 50);
  ASSERT_EQ(source->calls().size(), 1u);
  // 100 KiB is below the 1 MiB block, so the call is marked whole. Its delivery then covers the
  // full size, which turns the state into "materialized" instead of "partial".
  EXPECT_TRUE(source->calls()[0].whole);
  source->deliver(0, 100 * KiB);
  EXPECT_EQ(bytesOf(answer->wait()), patterned(50, 10));
  EXPECT_EQ(cache->state(NSFileProviderItemIdentifier("small"), 100 * KiB), "materialized");
}

TEST_F(ContentCacheTest, ReadsAtOrPastTheEndAnswerNothing) {
  auto file = open("f", 10);
  // 10 is exactly the end, 11 just past it and 1000 far past it. Each must succeed with length 0,
  // the way a read reports end of file, and must not start a fetch.
  for (std::int64_t offset : {10, 11, 1000}) {
    auto answer = read(*file, offset, 4096);
    ASSERT_TRUE(answer->answered());
    EXPECT_EQ(answer->wait().error, 0);
    EXPECT_EQ(answer->wait().length, 0u);
  }
  EXPECT_TRUE(source->calls().empty());
}

TEST_F(ContentCacheTest, ReadsOfTheSameMissingBytesShareOneFetchAndOthersRunInParallel) {
  auto one = open("big", 8 * MiB);
  auto two = open("big", 8 * MiB);
  // Offsets 2 MiB + 10 and 2 MiB + 5000 fall in the same block [2 MiB, 3 MiB), while 6 MiB falls
  // in another: three reads, two fetches.
  auto a = read(*one, 2 * MiB + 10, 100);
  auto b = read(*two, 2 * MiB + 5000, 100);
  auto c = read(*two, 6 * MiB, 100);
  ASSERT_EQ(source->calls().size(), 2u);
  EXPECT_EQ(source->calls()[1].wanted, (ByteRange{6 * MiB, 7 * MiB}));

  // Delivering the later fetch first shows that neither waits for the other: c is answered while a
  // is still pending.
  source->deliver(1, 8 * MiB);
  EXPECT_EQ(bytesOf(c->wait()), patterned(100, 6 * MiB));
  EXPECT_FALSE(a->answered());
  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(a->wait()), patterned(100, 2 * MiB + 10));
  EXPECT_EQ(bytesOf(b->wait()), patterned(100, 2 * MiB + 5000));
}

TEST_F(ContentCacheTest, AnInterruptedReadCancelsItsFetchOnlyWhenNoOtherReaderWaits) {
  auto file = open("big", 8 * MiB);
  auto other = open("big", 8 * MiB);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  auto a = read(*file, 3 * MiB, 100, &first);
  auto b = read(*other, 3 * MiB + 200, 100, &second);
  ASSERT_EQ(source->calls().size(), 1u);

  cache->interrupt(first);
  EXPECT_EQ(a->wait().error, EINTR);
  // The second reader still waits on call 0, so cancelling it here would take that reader's bytes
  // away. Only when the second interrupt leaves the fetch without readers is it cancelled.
  EXPECT_FALSE(source->cancelled(0));
  cache->interrupt(second);
  EXPECT_EQ(b->wait().error, EINTR);
  EXPECT_TRUE(source->cancelled(0));

  // A cancelled fetch is joined by nobody: a new read starts its own.
  auto c = read(*file, 3 * MiB, 100);
  // Call 0 was cancelled but has neither delivered nor failed, so it is still under way here.
  // Joining it could leave the new read waiting for bytes that never come.
  ASSERT_EQ(source->calls().size(), 2u);
  source->deliver(1, 8 * MiB);
  EXPECT_EQ(bytesOf(c->wait()), patterned(100, 3 * MiB));
}

TEST_F(ContentCacheTest, AnInterruptBeforeTheReadStartsStillReachesIt) {
  auto file = open("big", 8 * MiB);
  // The id is taken separately from the read so that the interrupt can come between the two. The
  // cache has to remember an interrupt for an id it has not yet seen a read for.
  std::uint64_t id = cache->newReadId();
  cache->interrupt(id);
  auto answer = std::make_shared<Answer>();
  cache->read(*file, id, 0, 100, [answer](ReadResult result) { answer->set(result); });
  ASSERT_TRUE(answer->answered());
  EXPECT_EQ(answer->wait().error, EINTR);
  EXPECT_TRUE(source->calls().empty());
}

TEST_F(ContentCacheTest, AFailedFetchFailsItsReadersWhilePresentBytesAreStillServed) {
  auto file = open("big", 8 * MiB);
  auto a = read(*file, 0, 100);
  source->deliver(0, 8 * MiB);
  ASSERT_EQ(a->wait().error, 0);

  auto b = read(*file, 5 * MiB, 100);
  ASSERT_EQ(source->calls().size(), 2u);
  // Only the block at 5 MiB fails. Block [0, 1 MiB) from the first delivery stays usable, so the
  // read at offset 10 is answered without a third fetch.
  source->fail(1, EIO);
  EXPECT_EQ(b->wait().error, EIO);
  auto c = read(*file, 10, 100);
  ASSERT_TRUE(c->answered());
  EXPECT_EQ(bytesOf(c->wait()), patterned(100, 10));
}

TEST_F(ContentCacheTest, AReadRightAfterAFailedOneFetchesAgain) {
  // The kernel asks again at once when a read fails: from the reply itself, here.
  auto file = open("big", 8 * MiB);
  auto retried = std::make_shared<Answer>();
  auto first = std::make_shared<Answer>();
  // The callback reads again before it returns. By then the failed fetch must be closed to new
  // readers, or the retry would share its failure, and the cache must hold no lock that read
  // needs.
  cache->read(*file, cache->newReadId(), 2 * MiB, 100, [&, first, retried](ReadResult result) {
    first->set(result);
    cache->read(*file, cache->newReadId(), 2 * MiB, 100,
                [retried](ReadResult again) { retried->set(again); });
  });
  source->fail(0, EIO);
  EXPECT_EQ(first->wait().error, EIO);
  // The callback sets the first answer before it starts the retry, so the wait above can end
  // before call 1 exists, and deliver(1) needs that call.
  source->waitForCalls(2);
  source->deliver(1, 8 * MiB);
  EXPECT_EQ(bytesOf(retried->wait()), patterned(100, 2 * MiB));
  cache->release(std::move(file));
}

TEST_F(ContentCacheTest, AnOpenFileFollowsTheSizeAndTheDeletionOfItsItem) {
  auto file = open("log", 24);
  auto first = read(*file, 0, 4096);
  source->deliver(0, 24);
  EXPECT_EQ(bytesOf(first->wait()), patterned(24));

  // It grew at the daemon: a reader holding it open reads to the new end.
  cache->drop({fileItem("log", "root", "log", 33)}, {});
  // Offset 24 was the end when the file was opened. With the size now 33, the 4096 bytes asked for
  // are cut to 33 - 24 = 9. A size fixed at open would give an empty answer instead.
  auto grown = read(*file, 24, 4096);
  source->waitForCalls(2);
  source->deliver(1, 33);
  EXPECT_EQ(bytesOf(grown->wait()), patterned(9, 24));

  // Deleted: what is missing fails at once, asking no one.
  cache->drop({}, {NSFileProviderItemIdentifier("log")});
  auto gone = read(*file, 0, 4096);
  ASSERT_TRUE(gone->answered());
  EXPECT_EQ(gone->wait().error, EIO);
  EXPECT_EQ(source->calls().size(), 2u);
  cache->release(std::move(file));
}

TEST_F(ContentCacheTest, BytesDeliveredAfterTheirItemChangedAreThrownAway) {
  auto file = open("big", 8 * MiB);
  auto answer = read(*file, 4 * MiB, 100);
  cache->drop({NSFileProviderItemIdentifier("big")});
  auto reopened = open("big", 8 * MiB);  // a data file for the item as it is now
  // Call 0 was asked for before the drop, so its bytes may belong to the old contents. They must
  // not reach the new data file, even though its size is the same.
  source->deliver(0, 8 * MiB);
  // The read asks again for bytes of the item as it is now.
  source->waitForCalls(2);
  // Throwing the bytes away is not a failure of the read: it stays pending over the second fetch
  // and is answered by that one.
  EXPECT_FALSE(answer->answered());
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("big")), 0);
  source->deliver(1, 8 * MiB);
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100, 4 * MiB));
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("big")), MiB);
}

TEST_F(ContentCacheTest, ADeliveryOfAnotherSizeDropsWhatWasKept) {
  auto file = open("big", 8 * MiB);
  auto a = read(*file, 0, 100);
  source->deliver(0, 8 * MiB);
  ASSERT_EQ(a->wait().error, 0);
  auto b = read(*file, 3 * MiB, 100);
  // 9 MiB contradicts the 8 MiB the cache goes by, so the block at 0, fetched under the old size,
  // cannot be kept beside the new bytes. The 1 MiB present falls to 0 and the read is fetched
  // again as call 2.
  source->deliver(1, 9 * MiB);  // the item grew at the daemon
  source->waitForCalls(3);
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("big")), 0);
  source->deliver(2, 9 * MiB);
  EXPECT_EQ(bytesOf(b->wait()), patterned(100, 3 * MiB));
}

TEST_F(ContentCacheTest, TheKernelKeepsItsPageCacheOnlyWhileNothingWasDropped) {
  // Starting from true makes the first check prove that open itself set the flag to false.
  bool keep = true;
  auto first = open("f", 10, &keep);
  EXPECT_FALSE(keep);
  auto second = open("f", 10, &keep);
  EXPECT_TRUE(keep);
  cache->drop({NSFileProviderItemIdentifier("f")});
  auto third = open("f", 10, &keep);
  EXPECT_FALSE(keep);
  cache->dropAll();
  auto fourth = open("f", 10, &keep);
  EXPECT_FALSE(keep);
  // Nothing was dropped since the fourth open, so the change from 10 to 11 alone must clear the
  // flag.
  auto fifth = open("f", 11, &keep);  // another size: other contents
  EXPECT_FALSE(keep);
}

TEST_F(ContentCacheTest, ReleasingTheLastHandleCancelsReadAheadThatNobodyWaitsFor) {
  auto file = open("big", 64 * MiB);
  auto a = read(*file, 0, 128 * KiB);
  source->deliver(0, 64 * MiB);
  ASSERT_EQ(a->wait().error, 0);
  // The first fetch brought [0, 1 MiB). This read ends at 384 + 128 = 512 KiB, half of that, so it
  // is answered from what is present and also sets off the read-ahead.
  auto b = read(*file, 384 * KiB, 128 * KiB);  // half-way: the next window is asked for
  ASSERT_TRUE(b->answered());
  ASSERT_EQ(source->calls().size(), 2u);
  EXPECT_EQ(source->calls()[1].wanted, (ByteRange{0, 5 * MiB}));  // from the first byte
  // The second read is already answered, so no reader depends on call 1, and this was the only
  // open handle.
  cache->release(std::move(file));
  EXPECT_TRUE(source->cancelled(1));
}

TEST_F(ContentCacheTest, AWindowFromTheFirstByteBecomesTheDataFileWithoutACopy) {
  auto file = open("big", 64 * MiB);
  auto a = read(*file, 0, 128 * KiB);
  source->deliver(0, 64 * MiB);
  ASSERT_EQ(a->wait().error, 0);
  auto b = read(*file, 384 * KiB, 128 * KiB);
  ASSERT_EQ(source->calls().size(), 2u);
  ASSERT_EQ(source->calls()[1].wanted, (ByteRange{0, 5 * MiB}));
  source->deliver(1, 64 * MiB);

  // Served at once from the staging file, which then takes the data file's name.
  auto c = read(*file, 3 * MiB, 4 * KiB);
  ASSERT_TRUE(c->answered());
  EXPECT_EQ(bytesOf(c->wait()), patterned(4 * KiB, 3 * MiB));
  // The staging file is renamed after the read has been answered, so the folders can be checked
  // only after this wait.
  cache->waitForRecords();
  EXPECT_TRUE(std::filesystem::is_empty(store->stagingFolder()));
  std::filesystem::path data = folder.path() / "cache" / "items" / "big.data";
  // The data file has the item's full length although only 5 MiB are present. Its size therefore
  // says nothing about which bytes are valid; the record's ranges do.
  EXPECT_EQ(std::filesystem::file_size(data), static_cast<std::uintmax_t>(64 * MiB));
  EXPECT_EQ(readFile(data).substr(0, 5 * MiB), patterned(5 * MiB));
  EXPECT_EQ(store->record("big")->present.ranges(), (std::vector<ByteRange>{{0, 5 * MiB}}));
}

TEST_F(ContentCacheTest, AWindowDeliveredBelowBytesAlreadyPresentIsCopiedInstead) {
  auto file = open("big", 64 * MiB);
  auto a = read(*file, 0, 128 * KiB);
  source->deliver(0, 64 * MiB);
  ASSERT_EQ(a->wait().error, 0);
  auto b = read(*file, 384 * KiB, 128 * KiB);  // the window [0, 5M) is asked for
  auto other = open("big", 64 * MiB);
  auto far = read(*other, 40 * MiB, 100);  // a block far past the window arrives first
  // The calls are 0 for the first block, 1 for the window and 2 for the far block. Delivering 2
  // before 1 puts [40 MiB, 41 MiB) in the data file first, and replacing that file with the
  // window's staging file would lose it.
  source->deliver(2, 64 * MiB);
  ASSERT_EQ(far->wait().error, 0);
  source->deliver(1, 64 * MiB);
  EXPECT_EQ(bytesOf(read(*other, 40 * MiB, 100)->wait()), patterned(100, 40 * MiB));
  EXPECT_EQ(bytesOf(read(*other, 4 * MiB, 100)->wait()), patterned(100, 4 * MiB));
  // The 5 MiB window plus the far 1 MiB block. The first block lies inside the window and is not
  // counted twice.
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("big")), 6 * MiB);
}

// One row of the table below: reconciled decides whether currentAt runs between the restart and
// the read, and fetchesAgain is the outcome expected from that.
struct RestartCase {
  const char* name;
  bool reconciled;  // the new run learnt the changes since its anchor before the item was read
  bool fetchesAgain;
};

TEST_F(ContentCacheTest, ALaterRunReusesBytesOnlyOnceTheirCurrencyIsKnown) {
  const RestartCase cases[] = {
      {"current at the anchor", true, false},
      {"currency not known yet", false, true},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto file = open("kept", 4 * MiB);
      auto answer = read(*file, MiB, 100);
      source->waitForCalls(1);
      source->deliver(0, 4 * MiB);
      ASSERT_EQ(answer->wait().error, 0);
      cache->release(std::move(file));
    }
    // The source's calls count from zero again after a restart, so a fetch made by the new run is
    // call 0.
    restart();
    EXPECT_EQ(cache->storedAnchor(), NSFileProviderSyncAnchor{"a1"});
    if (c.reconciled) cache->currentAt(NSFileProviderSyncAnchor{"a1"});
    auto file = open("kept", 4 * MiB);
    auto answer = read(*file, MiB + 10, 100);
    EXPECT_EQ(answer->answered(), !c.fetchesAgain);
    EXPECT_EQ(source->calls().size(), c.fetchesAgain ? 1u : 0u);
    if (c.fetchesAgain) source->deliver(0, 4 * MiB);
    EXPECT_EQ(bytesOf(answer->wait()), patterned(100, MiB + 10));
    cache->release(std::move(file));
    cache->currentAt(NSFileProviderSyncAnchor{"a1"});
    // Without this drop the next case would find its block already present, and its wait for a
    // first call would not be met.
    cache->drop({NSFileProviderItemIdentifier("kept")});
  }
}

TEST_F(ContentCacheTest, DroppedItemsLoseTheirBytesOnTheDiskToo) {
  auto file = open("big", 8 * MiB);
  auto answer = read(*file, 0, 100);
  source->deliver(0, 8 * MiB);
  ASSERT_EQ(answer->wait().error, 0);
  cache->release(std::move(file));
  restart();
  // The drop comes before the anchor moves to a2. Were the order reversed, a run ending between
  // the two could leave old bytes stored as current at a2.
  cache->drop({NSFileProviderItemIdentifier("big")});
  cache->currentAt(NSFileProviderSyncAnchor{"a2"});
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("big")), 0);
  EXPECT_EQ(cache->state(NSFileProviderItemIdentifier("big"), 8 * MiB), "dataless");
  EXPECT_EQ(store->anchor(), NSFileProviderSyncAnchor{"a2"});
}

TEST_F(ContentCacheTest, ConcurrentReadersAndInterruptsEachGetTheirBytesOrEINTR) {
  constexpr std::int64_t kSize = 16 * MiB;
  source->deliverEveryFetch(kSize);
  std::mutex mutex;
  std::condition_variable startedMore;  // a read started, or the readers are done
  std::vector<std::uint64_t> started;   // guarded by mutex
  bool done = false;                    // guarded by mutex
  std::atomic<int> wrong = 0;
  std::atomic<int> interrupted = 0;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 6; ++reader) {
    readers.emplace_back([&, reader] {
      auto file = open("big", kSize);
      std::uint64_t state = 12345 + reader;
      for (int i = 0; i < 150; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift discards the generator's low bits, which repeat with short periods. The
        // modulus keeps offset + 8 KiB below 16 MiB, so no read is cut short at the end of the
        // file.
        std::int64_t offset = static_cast<std::int64_t>((state >> 20) % (kSize - 8 * KiB));
        std::uint64_t id = cache->newReadId();
        {
          // The id is published before the read starts, so an interrupt may arrive before, during
          // or after the read.
          std::lock_guard lock(mutex);
          started.push_back(id);
        }
        startedMore.notify_one();
        auto answer = std::make_shared<Answer>();
        cache->read(*file, id, offset, 8 * KiB, [answer](ReadResult r) { answer->set(r); });
        ReadResult result = answer->wait();
        if (result.error == EINTR) {
          ++interrupted;
        } else if (bytesOf(result) != patterned(8 * KiB, offset)) {
          ++wrong;
        }
      }
      cache->release(std::move(file));
    });
  }
  std::thread interrupter([&] {
    for (std::size_t next = 0;; ++next) {
      std::uint64_t id;
      {
        std::unique_lock lock(mutex);
        startedMore.wait(lock, [&] { return done || next < started.size(); });
        if (done) return;
        // The id is copied under the lock because push_back may move the vector's storage. The
        // interrupt itself is sent after the lock is released, so it does not hold up the readers.
        id = started[next];
      }
      if (id % 3 == 0) cache->interrupt(id);
    }
  });
  for (auto& reader : readers) reader.join();
  {
    std::lock_guard lock(mutex);
    // Set only after the readers are joined, so the interrupter runs as long as they do. Setting
    // it under the mutex keeps the interrupter from missing the wake-up between its check and its
    // wait.
    done = true;
  }
  startedMore.notify_one();
  interrupter.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(cache->stop(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace NorvaneFiles::testing

namespace NorvaneFiles::testing {
namespace {

// The cache on a file system with too little room: a small tmpfs mounted for the test (root
// only; under CI a machine where it cannot be mounted fails the test).
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 512 KiB is less than one 1 MiB block, so a single block fetched for a large item cannot fit.
    if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=512k") != 0) {
      const char* ci = std::getenv("CI");
      std::string why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      if (ci && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
    mounted = true;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when there is nothing to unmount.
    // Otherwise the mount has to go before the TempDir members are destroyed. MNT_DETACH lets that
    // succeed even if something still holds the mount busy.
    if (mounted) {
      EXPECT_EQ(::umount2(small.path().c_str(), MNT_DETACH), 0);
    }
  }

  TempDir small;
  TempDir staging;  // where the source stages, elsewhere, so that only the cache runs out
  bool mounted = false;
};

TEST_F(FullDiskTest, ARunOutOfRoomGivesENOSPCAndKeepsTheCacheConsistent) {
  mount::ContentStore store(small.path() / "cache");
  ScriptedContentSource source(staging.path());
  // The cache uses the store and the source by reference, so it is declared last and therefore
  // destroyed first.
  ContentCache cache(store, source, ContentCache::Options{MiB, 64 * MiB});
  cache.currentAt(NSFileProviderSyncAnchor{"a1"});
  bool keep = false;
  auto file = cache.open(NSFileProviderItemIdentifier("big"), 7, 8 * MiB, keep);

  auto answer = std::make_shared<Answer>();
  cache.read(*file, cache.newReadId(), 2 * MiB, 100,
             [answer](ReadResult result) { answer->set(result); });
  source.deliver(0, 8 * MiB);
  EXPECT_EQ(answer->wait().error, ENOSPC);
  EXPECT_EQ(cache.presentBytes(NSFileProviderItemIdentifier("big")), 0);
  // A failed delivery must leave no trace: no bytes counted as present, no record that a later run
  // would trust, and no staged file left behind.
  EXPECT_EQ(store.record("big"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(staging.path()));

  // Bytes that fit are still taken.
  auto small = std::make_shared<Answer>();
  auto tiny = cache.open(NSFileProviderItemIdentifier("tiny"), 8, 1000, keep);
  cache.read(*tiny, cache.newReadId(), 0, 1000, [small](ReadResult result) { small->set(result); });
  // Call 1 belongs to the tiny item, because running out of room ended the big read without
  // another fetch. Its 1000 bytes fit only if the failed delivery did not leave the file system
  // full.
  source.deliver(1, 1000);
  EXPECT_EQ(bytesOf(small->wait()), patterned(1000));
  cache.release(std::move(tiny));
  cache.release(std::move(file));
}

}  // namespace
}  // namespace NorvaneFiles::testing
