// The content cache never serves bytes of two versions of an item side by side: new bytes join
// older ones only once the changes up to their arrival are applied, a record write under way
// when everything is dropped never brings old bytes back, and a delivery that fails never takes
// back the room of another delivery of the same bytes.
#include <condition_variable>
#include <thread>

#include "mount/content_cache_fixture.h"

namespace NorvaneFiles::testing {
namespace {

// The change poller as the cache sees it: the questions wait until the test answers them.
class ScriptedFreshChanges final : public mount::FreshChanges {
 public:
  void afterFreshChanges(std::function<void(bool)> done) override {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(done));
    asked_.notify_all();
  }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return questions_.size() + answered_;
  }
  // Runs `changes` (what the poll applies: the drops of what changed), then answers every
  // question asked so far.
  void answer(
      bool applied, const std::function<void()>& changes = [] {}) {
    std::vector<std::function<void(bool)>> waiting;
    {
      std::unique_lock lock(mutex_);
      // Bounded, so that a question that never comes fails the test instead of hanging it.
      if (!asked_.wait_for(lock, std::chrono::seconds(30), [&] { return !questions_.empty(); })) {
        ADD_FAILURE() << "the cache asked for no fresh changes";
        return;
      }
      waiting.swap(questions_);
      answered_ += waiting.size();
    }
    changes();
    for (auto& done : waiting) done(applied);
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  std::vector<std::function<void(bool)>> questions_;
  std::size_t answered_ = 0;
};

// Syncs as the system does, except that one chosen call waits until the test lets it go.
class GatedSync final : public FileSync {
 public:
  explicit GatedSync(int gatedCall) : gatedCall_(gatedCall) {}
  int syncData(int descriptor) override {
    bool gated;
    {
      std::lock_guard lock(mutex_);
      gated = ++calls_ == gatedCall_;
      reached_ = reached_ || gated;
      changed_.notify_all();
    }
    if (gated) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_; });
    }
    return FileSync::syncData(descriptor);
  }
  void waitUntilReached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const int gatedCall_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool reached_ = false;
  bool open_ = false;
};

class ContentVersionsTest : public ContentCacheTest {
 protected:
  void SetUp() override {
    ContentCacheTest::SetUp();
    cache->checkChangesWith(&fresh);
  }
  ScriptedFreshChanges fresh;
};

TEST_F(ContentVersionsTest, NewBytesJoinOlderOnesOnlyOnceTheChangesUpToThemAreApplied) {
  struct Case {
    const char* name;
    bool changed;    // the item changed at the origin between the two fetches
    bool reachable;  // the changes can be asked for
  };
  const Case cases[] = {
      {"unchanged", false, true},
      {"rewritten with the same size", true, true},
      {"changes unavailable", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();  // and a new item each time: the cache keeps what the last case left
    cache->currentAt(NSFileProviderSyncAnchor{"a1"});
    cache->checkChangesWith(&fresh);
    const NSFileProviderItemIdentifier item(c.name);
    auto file = open(c.name, 8 * MiB);
    auto first = read(*file, 512 * KiB, 100);
    source->deliver(0, 8 * MiB);
    EXPECT_EQ(bytesOf(first->wait()), patterned(100, 512 * KiB)) << "nothing older to join";
    std::size_t asked = fresh.asked();

    if (c.changed) source->setVersion(1);
    auto second = read(*file, 4 * MiB, 100);
    source->deliver(1, 8 * MiB);
    EXPECT_FALSE(second->answered());
    EXPECT_EQ(fresh.asked(), asked + 1);
    fresh.answer(c.reachable, [&] {
      if (c.changed) cache->drop({item});
    });
    if (!c.reachable) {
      EXPECT_EQ(second->wait().error, EIO);
      EXPECT_EQ(bytesOf(read(*file, 512 * KiB, 100)->wait()), patterned(100, 512 * KiB));
    } else if (!c.changed) {
      EXPECT_EQ(bytesOf(second->wait()), patterned(100, 4 * MiB));
      EXPECT_EQ(cache->presentBytes(item), 2 * MiB);
    } else {
      // Both were dropped; the read is answered with the new version, fetched again.
      source->waitForCalls(3);
      source->deliver(2, 8 * MiB);
      EXPECT_EQ(bytesOf(second->wait()), patterned(100, 4 * MiB, 1));
      auto again = read(*file, 512 * KiB, 100);
      source->waitForCalls(4);
      source->deliver(3, 8 * MiB);
      fresh.answer(true);
      EXPECT_EQ(bytesOf(again->wait()), patterned(100, 512 * KiB, 1));
    }
    cache->release(std::move(file));
    cache->waitForRecords();
  }
}

TEST_F(ContentVersionsTest, AWindowThatReplacesEveryBytePresentIsAskedAboutToo) {
  // The kernel may hold pages of the bytes the window replaces: a change since they came must
  // take those pages away, and only a poll tells of one.
  auto file = open("big", 64 * MiB);
  auto a = read(*file, 0, 128 * KiB);
  source->deliver(0, 64 * MiB);
  ASSERT_EQ(a->wait().error, 0);
  source->setVersion(1);
  auto b = read(*file, 384 * KiB, 128 * KiB);  // the window [0, 5M) is asked for
  ASSERT_EQ(source->calls().size(), 2u);
  source->deliver(1, 64 * MiB);
  auto c = read(*file, 3 * MiB, 100);
  EXPECT_FALSE(c->answered());
  fresh.answer(true, [&] { cache->drop({NSFileProviderItemIdentifier("big")}); });
  source->waitForCalls(3);
  source->deliver(2, 64 * MiB);
  EXPECT_EQ(bytesOf(c->wait()), patterned(100, 3 * MiB, 1));
  cache->release(std::move(file));
}

TEST_F(ContentCacheTest, ARecordWriteUnderWayWhenEverythingIsDroppedNeverBringsOldBytesBack) {
  GatedSync gated(2);  // the record write of the window taken whole
  sync = &gated;
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  {
    auto file = open("big", 64 * MiB);
    auto a = read(*file, 0, 128 * KiB);
    source->deliver(0, 64 * MiB);
    ASSERT_EQ(a->wait().error, 0);
    cache->waitForRecords();
    auto b = read(*file, 384 * KiB, 128 * KiB);  // the window [0, 5M), taken whole
    source->deliver(1, 64 * MiB);
    gated.waitUntilReached();
    // The anchor expires while that window's record is being written.
    cache->dropAll();
    cache->currentAt(NSFileProviderSyncAnchor{"a2"});
    gated.open();
    cache->waitForRecords();
    cache->release(std::move(file));
  }
  source->setVersion(2);
  {
    auto file = open("big", 64 * MiB);
    auto answer = read(*file, 0, 100);
    source->waitForCalls(3);
    source->deliver(2, 64 * MiB);
    EXPECT_EQ(bytesOf(answer->wait()), patterned(100, 0, 2));
    cache->waitForRecords();
    cache->release(std::move(file));
  }
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a2"});
  auto file = open("big", 64 * MiB);
  auto kept = read(*file, 0, 100);
  ASSERT_TRUE(kept->answered());
  EXPECT_EQ(bytesOf(kept->wait()), patterned(100, 0, 2)) << "the next run serves old bytes";
  cache->release(std::move(file));
  cache.reset();  // before the sync it was given goes
}

TEST_F(ContentCacheTest, ADeliveryThatFailsNeverTakesBackTheRoomOfAnotherDeliveryOfTheSameBytes) {
  // The first copy of the replacement's bytes waits, once written, until the other delivery of
  // the same bytes has arrived; copies after that fail as a full disk does.
  std::mutex mutex;
  std::condition_variable changed;
  int copies = 0;        // guarded by mutex
  bool wrote = false;    // guarded by mutex
  bool otherIn = false;  // guarded by mutex
  options.copyBytes = [&](int from, int to, std::int64_t offset, std::int64_t length) {
    std::unique_lock lock(mutex);
    if (++copies > 1) throw FileCopyError(ENOSPC, true);
    lock.unlock();
    std::int64_t copied = copyBytesAt(from, to, offset, length);
    lock.lock();
    wrote = true;
    changed.notify_all();
    changed.wait(lock, [&] { return otherIn; });
    return copied;
  };
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  source->ignoreCancels();
  auto file = open("big", 8 * MiB);
  std::uint64_t first = 0;
  auto interrupted = read(*file, 2 * MiB + 10, 100, &first);
  cache->interrupt(first);
  ASSERT_EQ(interrupted->wait().error, EINTR);
  auto reader = read(*file, 2 * MiB + 10, 100);
  ASSERT_EQ(source->calls().size(), 2u) << "a replacement fetch of the same bytes";

  std::thread replacement([&] { source->deliver(1, 8 * MiB); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return wrote; });
  }
  source->deliver(0, 8 * MiB);  // the cancelled fetch's bytes, sent before it was cancelled
  {
    std::lock_guard lock(mutex);
    otherIn = true;
    changed.notify_all();
  }
  replacement.join();
  EXPECT_EQ(bytesOf(reader->wait()), patterned(100, 2 * MiB + 10));
  cache->waitForRecords();
  cache->release(std::move(file));
}

}  // namespace
}  // namespace NorvaneFiles::testing
