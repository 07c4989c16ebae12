// The content cache's test frame: a cache over a store in a temporary folder, fed by a scripted
// content source, and the answers of its reads as they come.
#pragma once

#include <gmock/gmock.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "mount/content_cache.h"
#include "support/patterned.h"
#include "support/scripted_content_source.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {

using mount::ByteRange;
using mount::ContentCache;
using mount::ReadResult;

inline constexpr std::int64_t KiB = 1024;
inline constexpr std::int64_t MiB = 1024 * KiB;

// The answer of one read, once it comes.
class Answer {
 public:
  void set(ReadResult result) {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(result_) << "a read was answered twice";
    result_ = std::move(result);
    answered_.notify_all();
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  ReadResult wait() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<ReadResult> result_;
};

// The bytes a result names, read from its descriptor.
inline std::string bytesOf(const ReadResult& result) {
  EXPECT_EQ(result.error, 0);
  if (result.error || !result.data) return {};
  std::string bytes(result.length, '\0');
  EXPECT_EQ(::pread(result.data->get(), bytes.data(), bytes.size(), result.offset),
            static_cast<ssize_t>(bytes.size()));
  return bytes;
}

class ContentCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<ContentCache::OpenFile> open(const std::string& item, std::int64_t size,
                                               bool* keepCache = nullptr) {
    bool keep = false;
    auto file = cache->open(NSFileProviderItemIdentifier(item), 7, size, keep);
    if (keepCache) *keepCache = keep;
    return file;
  }
  std::shared_ptr<Answer> read(ContentCache::OpenFile& file, std::int64_t offset, std::size_t size,
                               std::uint64_t* id = nullptr) {
    auto answer = std::make_shared<Answer>();
    std::uint64_t readId = cache->newReadId();
    if (id) *id = readId;
    cache->read(file, readId, offset, size, [answer](ReadResult result) { answer->set(result); });
    return answer;
  }
  // Makes a new run of the cache on the same folder, as a restarted mount does.
  void restart() {
    cache.reset();
    source.reset();
    store.reset();
    store = std::make_unique<mount::ContentStore>(folder.path() / "cache");
    source = std::make_unique<ScriptedContentSource>(store->stagingFolder());
    cache = std::make_unique<ContentCache>(
        *store, *source, options,
        [this](mount::Inode inode) {
          std::lock_guard lock(addedMutex);
          added.push_back(inode);
        },
        *sync);
  }
  void SetUp() override {
    restart();
    cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  }
  void TearDown() override {
    cache.reset();
    source->waitForDeliveries();
    if (store) {
      EXPECT_TRUE(std::filesystem::is_empty(store->stagingFolder()));
    }
  }

  ContentCache::Options options{MiB, 64 * MiB};
  FileSync* sync = &FileSync::system();
  TempDir folder;
  std::unique_ptr<mount::ContentStore> store;
  std::unique_ptr<ScriptedContentSource> source;
  std::unique_ptr<ContentCache> cache;
  std::mutex addedMutex;            // fetches end on queue threads
  std::vector<mount::Inode> added;  // guarded by addedMutex
};

}  // namespace NorvaneFiles::testing
