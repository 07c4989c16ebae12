// The content cache across a power cut: a kill -9 keeps every byte written (the page cache
// outlives the process), so only a cut that forgets what was never synced shows whether a range
// is recorded before its bytes are on the disk. After the cut, every byte the next run serves
// from the cache must be the item's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "mount/content_cache_fixture.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::testing {
namespace {

// Remembers each file's bytes as they were at its last sync; cut() puts every data file back to
// that (or to nothing but holes, for one never synced), as a disk that lost power would.
class ForgetfulSync final : public FileSync {
 public:
  int syncData(int descriptor) override {
    remember(descriptor);
    return FileSync::syncData(descriptor);
  }
  int syncAll(int descriptor) override {
    remember(descriptor);
    return FileSync::syncAll(descriptor);
  }

  // Puts back every regular file of `folder`; gives how many it changed.
  int cut(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    int changed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".data") continue;
      UniqueFd file(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC));
      struct stat status {};
      if (!file || ::fstat(file.get(), &status) != 0) continue;
      auto synced = synced_.find(status.st_ino);
      std::string bytes = synced == synced_.end() ? std::string() : synced->second;
      std::string now(static_cast<std::size_t>(status.st_size), '\0');
      EXPECT_EQ(::pread(file.get(), now.data(), now.size(), 0), ssize_t(now.size()));
      if (now.substr(0, bytes.size()) == bytes &&
          now.find_first_not_of('\0', bytes.size()) == std::string::npos) {
        continue;
      }
      ++changed;
      EXPECT_EQ(::ftruncate(file.get(), 0), 0);
      EXPECT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
      EXPECT_EQ(::ftruncate(file.get(), status.st_size), 0);
    }
    return changed;
  }

 private:
  void remember(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    ssize_t got = ::pread(descriptor, bytes.data(), bytes.size(), 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    std::lock_guard lock(mutex_);
    synced_[status.st_ino] = std::move(bytes);
  }

  std::mutex mutex_;
  std::map<ino_t, std::string> synced_;  // guarded by mutex_
};

class ContentCachePowerCutTest : public ContentCacheTest {
 protected:
  ContentCachePowerCutTest() { sync = &forgetful; }
  ForgetfulSync forgetful;
};

TEST_F(ContentCachePowerCutTest, EveryRangeRecordedIsOnTheDiskAfterACut) {
  constexpr std::int64_t kSize = 6 * MiB;
  source->deliverEveryFetch(kSize);
  {
    auto file = open("item", kSize);
    // From the first byte (a window taken whole as the data file), then ranges further on
    // (copied into it).
    for (std::int64_t offset : {std::int64_t{0}, 4 * MiB, 2 * MiB + 10}) {
      EXPECT_EQ(bytesOf(read(*file, offset, 100)->wait()), patterned(100, offset));
    }
    cache->release(std::move(file));
  }
  source->waitForDeliveries();
  cache->waitForRecords();
  ASSERT_GT(cache->presentBytes(NSFileProviderItemIdentifier("item")), 0);
  forgetful.cut(folder.path() / "cache" / "items");

  restart();
  cache->currentAt(NSFileProviderSyncAnchor{"a1"});
  source->deliverEveryFetch(kSize);
  auto file = open("item", kSize);
  // Served from what the records name: a record written before its bytes were synced names
  // bytes the cut took, and they read as zeros.
  EXPECT_GT(cache->presentBytes(NSFileProviderItemIdentifier("item")), 0);
  const std::string bytes = bytesOf(read(*file, 0, kSize)->wait());
  const std::string expected = patterned(kSize, 0);
  ASSERT_EQ(bytes.size(), expected.size());
  auto [differs, unused] = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
  EXPECT_EQ(differs, bytes.end()) << "wrong bytes from offset " << (differs - bytes.begin());
  cache->release(std::move(file));
}

}  // namespace
}  // namespace NorvaneFiles::testing
