// What the content cache holds of the process's resources: an item's data file is open only
// while something needs it, what it knows of an item stays only while the kernel holds the
// item's node, and fetches run a bounded number at a time.
#include <dirent.h>

#include "mount/content_cache_fixture.h"

namespace NorvaneFiles::testing {
namespace {

int openDescriptors() {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
  ::closedir(folder);
  return count - 1;  // the folder's own
}

TEST_F(ContentCacheTest, ADataFileIsOpenOnlyWhileSomethingNeedsIt) {
  const int before = openDescriptors();
  constexpr int kItems = 300;
  for (int i = 0; i < kItems; ++i) {
    auto file = open("item-" + std::to_string(i), 1000);
    auto answer = read(*file, 0, 1000);
    source->deliver(static_cast<std::size_t>(i), 1000);
    ASSERT_EQ(bytesOf(answer->wait()), patterned(1000));
    cache->release(std::move(file));
  }
  cache->waitForRecords();
  EXPECT_EQ(cache->openDataFiles(), 0);
  EXPECT_EQ(openDescriptors(), before);

  // A closed file opens again from what is kept, with no fetch, and keeps its descriptor while
  // it is open.
  bool keep = false;
  auto again = open("item-7", 1000, &keep);
  EXPECT_TRUE(keep) << "nothing changed: the kernel's pages stay";
  auto answer = read(*again, 10, 100);
  ASSERT_TRUE(answer->answered());
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100, 10));
  EXPECT_EQ(source->calls().size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(cache->openDataFiles(), 1);
  answer.reset();  // a read's answer holds the descriptor until it is sent

  // What is known of an item goes once the kernel forgets its node, unless it is open.
  EXPECT_EQ(cache->knownItems(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    cache->forget(NSFileProviderItemIdentifier("item-" + std::to_string(i)));
  }
  EXPECT_EQ(cache->knownItems(), 1u);
  cache->release(std::move(again));
  EXPECT_EQ(cache->knownItems(), 0u);
  EXPECT_EQ(openDescriptors(), before);
  // Forgotten, an item is known again from its record.
  EXPECT_EQ(cache->presentBytes(NSFileProviderItemIdentifier("item-9")), 1000);
}

TEST_F(ContentCacheTest, AnItemBusyWhenForgottenGoesOnceIdle) {
  auto file = open("big", 8 * MiB);
  auto answer = read(*file, 0, 100);
  cache->release(std::move(file));  // the reader's fetch still runs
  cache->forget(NSFileProviderItemIdentifier("big"));
  EXPECT_EQ(cache->knownItems(), 1u);
  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(answer->wait()), patterned(100));
  cache->waitForRecords();
  EXPECT_EQ(cache->knownItems(), 0u);
  EXPECT_EQ(cache->openDataFiles(), 0);
}

TEST_F(ContentCacheTest, AtMostMaxFetchesRunAndTheOthersWaitTheirTurn) {
  options.maxFetches = 2;
  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  std::vector<std::unique_ptr<ContentCache::OpenFile>> files;
  std::vector<std::shared_ptr<Answer>> answers;
  std::vector<std::uint64_t> ids(4);
  for (int i = 0; i < 4; ++i) {
    files.push_back(open("f" + std::to_string(i), 8 * MiB));
    answers.push_back(read(*files.back(), 2 * MiB, 100, &ids[i]));
  }
  ASSERT_EQ(source->calls().size(), 2u);

  source->deliver(0, 8 * MiB);
  EXPECT_EQ(bytesOf(answers[0]->wait()), patterned(100, 2 * MiB));
  ASSERT_EQ(source->calls().size(), 3u);
  EXPECT_EQ(source->calls()[2].item, "f2");

  // A read whose fetch still waits for its turn is answered at once when interrupted, and the
  // fetch never starts.
  cache->interrupt(ids[3]);
  EXPECT_EQ(answers[3]->wait().error, EINTR);
  source->deliver(1, 8 * MiB);
  source->deliver(2, 8 * MiB);
  EXPECT_EQ(bytesOf(answers[1]->wait()), patterned(100, 2 * MiB));
  EXPECT_EQ(bytesOf(answers[2]->wait()), patterned(100, 2 * MiB));
  EXPECT_EQ(source->calls().size(), 3u);
  for (auto& file : files) cache->release(std::move(file));
}

TEST_F(ContentCacheTest, StoppingAnswersEveryWaitingReadAtOnce) {
  source->ignoreCancels();  // a daemon that never notices the cancellation
  auto file = open("big", 8 * MiB);
  auto waiting = read(*file, 3 * MiB, 100);
  auto present = read(*file, 0, 100);
  source->deliver(1, 8 * MiB);
  ASSERT_EQ(present->wait().error, 0);

  EXPECT_FALSE(cache->stop(std::chrono::milliseconds(0)));
  EXPECT_EQ(waiting->wait().error, EINTR);
  EXPECT_TRUE(source->cancelled(0));
  // Bytes present are still served; missing ones are no longer fetched.
  EXPECT_EQ(bytesOf(read(*file, 10, 100)->wait()), patterned(100, 10));
  EXPECT_EQ(read(*file, 6 * MiB, 100)->wait().error, EIO);
  EXPECT_EQ(source->calls().size(), 2u);
  source->deliver(0, 8 * MiB);
  EXPECT_TRUE(cache->stop(std::chrono::seconds(30)));
  cache->release(std::move(file));
}

}  // namespace
}  // namespace NorvaneFiles::testing
