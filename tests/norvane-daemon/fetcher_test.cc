// The fetcher on one thread: what one fetch after another copies into the version's cache copy,
// and what it tells its client.
#include "fetcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "norvane-daemon/fetcher_fixture.h"
#include "refusal.h"
#include "support/cloning_folder.h"
#include "support/patterned.h"

namespace NorvaneDaemon {
namespace {

namespace fs = std::filesystem;
using NorvaneFiles::testing::patterned;
using NorvaneFiles::testing::readFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A setup whose origin holds one file, "f.bin".
FetchSetup oneFile(const std::string& content, FetchOptions options = {}) {
  return FetchSetup({{"f.bin", content}}, std::move(options));
}

FetchOptions throttledTo(std::int64_t bytesPerSecond) {
  FetchOptions options;
  options.bytesPerSecond = bytesPerSecond;
  return options;
}

TEST(FetcherTest, CopiesTheBytesAskedForAndTellsEachChunkAsItLands) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t end;
    std::vector<std::int64_t> arrived;  // also the pace of the copy
  };
  const Case cases[] = {
      {"a small file", 5, 0, {5}},
      {"an empty file", 0, 0, {}},
      {"a file of several chunks", 2 * kMiB + 7, 0, {kMiB, 2 * kMiB, 2 * kMiB + 7}},
      {"the first bytes", 2 * kMiB + 7, kMiB + 3, {kMiB, kMiB + 3}},
      {"an end past the file", 5, 100, {5}},
      {"an end at a chunk's end", 2 * kMiB, kMiB, {kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patterned(static_cast<std::size_t>(c.size));
    FetchSetup setup = oneFile(content);
    Told told;
    const std::int64_t written = writtenSoFar();
    std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", c.end, told);
    ASSERT_TRUE(fetched.has_value());
    const std::int64_t wanted = c.arrived.empty() ? 0 : c.arrived.back();
    EXPECT_WRITTEN(written, wanted);
    EXPECT_EQ(fetched->copy.length(), wanted);
    EXPECT_EQ(fetched->copy.path(), setup.copyOf("f.bin"));
    // The copy holds exactly what was asked for: nothing more was copied.
    EXPECT_EQ(readFile(fetched->copy.path()), content.substr(0, wanted));
    EXPECT_EQ(fetched->item.id, setup.id("f.bin"));
    EXPECT_EQ(fetched->item.name, "f.bin");
    EXPECT_EQ(fetched->item.size, c.size);
    EXPECT_THAT(told.arrived, ElementsAreArray(c.arrived));
    // Unthrottled: after each chunk the client is only asked whether it still wants the rest.
    EXPECT_EQ(told.paces, std::vector<std::optional<Fetcher::Clock::time_point>>(c.arrived.size(),
                                                                                 std::nullopt));
  }
}

// One copy per version, which each fetch extends from where it ends: no byte is copied twice,
// and each fetch is answered with what it asked for, not with all the copy holds.
TEST(FetcherTest, AFetchPastTheCopysEndCopiesOnlyTheBytesAfterIt) {
  struct Fetch {
    std::int64_t end;
    std::vector<std::int64_t> arrived;
  };
  struct Case {
    const char* name;
    std::vector<Fetch> fetches;
  };
  const std::int64_t size = 5 * kMiB + 3;
  const Case cases[] = {
      {"growing ends",
       {{kMiB + 5, {kMiB, kMiB + 5}},
        {3 * kMiB, {2 * kMiB, 3 * kMiB}},
        {0, {4 * kMiB, 5 * kMiB, size}}}},
      {"the end first",
       {{0, {kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB, 5 * kMiB, size}},
        {10, {10}},
        {3 * kMiB, {3 * kMiB}}}},
      {"an end within the copy, then past it",
       {{2 * kMiB, {kMiB, 2 * kMiB}}, {kMiB + 1, {kMiB + 1}}, {2 * kMiB + 1, {2 * kMiB + 1}}}},
  };
  const std::string content = patterned(static_cast<std::size_t>(size));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchSetup setup = oneFile(content);
    std::int64_t held = 0;
    for (const Fetch& fetch : c.fetches) {
      SCOPED_TRACE(fetch.end);
      Told told;
      const std::int64_t written = writtenSoFar();
      std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", fetch.end, told);
      ASSERT_TRUE(fetched.has_value());
      const std::int64_t wanted = fetch.arrived.back();
      EXPECT_WRITTEN(written, std::max<std::int64_t>(wanted - held, 0));
      held = std::max(held, wanted);
      EXPECT_THAT(told.arrived, ElementsAreArray(fetch.arrived));
      EXPECT_EQ(fetched->copy.length(), wanted);
      EXPECT_EQ(fetched->copy.path(), setup.copyOf("f.bin"));
      EXPECT_EQ(readFile(fetched->copy.path()), content.substr(0, held));
    }
    EXPECT_THAT(setup.cacheFiles(), ElementsAre(setup.copyOf("f.bin").filename()));
  }
}

TEST(FetcherTest, AThrottledCopyGoesInTenthsOfTheRateAtAnIncreasingPace) {
  FetchSetup setup = oneFile(patterned(250), throttledTo(1000));
  Told told;
  ASSERT_TRUE(setup.fetch("f.bin", 0, told).has_value());
  EXPECT_THAT(told.arrived, ElementsAreArray({100, 200, 250}));
  ASSERT_EQ(told.paces.size(), 3u);
  for (const auto& pace : told.paces) ASSERT_TRUE(pace.has_value());
  // 100 bytes at 1000 bytes a second take a tenth of a second; 250 a quarter.
  auto secondsAfterFirst = [&](std::size_t i) {
    return std::chrono::duration<double>(*told.paces[i] - *told.paces[0]).count();
  };
  EXPECT_NEAR(secondsAfterFirst(1), 0.1, 1e-6);
  EXPECT_NEAR(secondsAfterFirst(2), 0.15, 1e-6);
}

// The chunks that landed before the client went are the version's bytes: they stay, and the
// next fetch goes on from there.
TEST(FetcherTest, AClientThatGoesEndsTheCopyAndTheNextFetchGoesOnFromThere) {
  const std::string content = patterned(3 * kMiB);
  FetchSetup setup = oneFile(content);
  Told leaving;
  EXPECT_FALSE(setup.fetch("f.bin", 0, recordingClient(leaving, {}, [] { return false; })));
  EXPECT_THAT(leaving.arrived, ElementsAreArray({kMiB}));
  EXPECT_THAT(setup.cacheFiles(), ElementsAre(setup.copyOf("f.bin").filename()));
  EXPECT_EQ(sizeOnDisk(setup.copyOf("f.bin")), kMiB);

  Told next;
  const std::int64_t written = writtenSoFar();
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 0, next);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_WRITTEN(written, 2 * kMiB);
  EXPECT_THAT(next.arrived, ElementsAreArray({2 * kMiB, 3 * kMiB}));
  EXPECT_EQ(readFile(fetched->copy.path()), content);
}

// A file written to while it is copied: the bytes read since the last check may mix two
// versions, so the fetch is refused and they never count as the copy's.
TEST(FetcherTest, AFileChangedDuringTheCopyIsRefusedAndItsTornBytesAreCutOff) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::int64_t before;  // a fetch that ends here first, untouched
    std::function<void(const fs::path&)> change;
    std::int64_t kept;  // the bytes of the copy that stay, checked before the change
  };
  auto append = [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; };
  // Other bytes over the 1 MiB from `offset`, which the next chunk copies, and one more byte at
  // the end, so that the change shows in the size whatever the clock's grain.
  auto overwrite = [](std::int64_t offset) {
    return [offset](const fs::path& path) {
      {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file << std::string(kMiB, 'X');
      }
      std::ofstream(path, std::ios::app) << "X";
    };
  };
  const Case cases[] = {
      // Seen once the next chunk is copied: the file is no longer the version being copied.
      {"appended to between chunks", 2 * kMiB, 0, append, kMiB},
      {"written over between chunks", 3 * kMiB, 0, overwrite(kMiB), kMiB},
      {"written over while extending", 4 * kMiB, 2 * kMiB, overwrite(3 * kMiB), 3 * kMiB},
      // Seen when a read comes up short.
      {"cut short", 3 * kMiB, 0, [](const fs::path& path) { fs::resize_file(path, 10); }, kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = patterned(static_cast<std::size_t>(c.size));
    FetchSetup setup = oneFile(content);
    const fs::path copy = setup.copyOf("f.bin");
    Told first;
    if (c.before > 0) {
      ASSERT_TRUE(setup.fetch("f.bin", c.before, first));
    }
    Told told;
    bool changed = false;
    auto changeOnce = [&](std::int64_t) {
      if (!changed) c.change(setup.origin() / "f.bin");
      changed = true;
    };
    try {
      setup.fetch("f.bin", 0, recordingClient(told, changeOnce));
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& refusal) {
      EXPECT_STREQ(refusal.what(), "the file changed while it was read");
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(sizeOnDisk(copy), c.kept);
    EXPECT_EQ(readFile(copy), content.substr(0, c.kept));
    EXPECT_EQ(recordedLengthOf(copy), c.kept > 0 ? std::optional(c.kept) : std::nullopt);
    EXPECT_THAT(setup.cacheFiles(), ElementsAre(copy.filename()));
  }
}

// The next run of the daemon trusts a copy as far as its record, and extends it from there.
TEST(FetcherTest, TheCopyAndItsLengthOutliveTheFolderAndGoOnGrowing) {
  const std::string content = patterned(3 * kMiB);
  FetchSetup setup = oneFile(content);
  Told first;
  ASSERT_TRUE(setup.fetch("f.bin", 2 * kMiB + 1, first));
  EXPECT_EQ(recordedLengthOf(setup.copyOf("f.bin")), 2 * kMiB + 1);

  setup.restart();
  Told again;
  std::int64_t written = writtenSoFar();
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", kMiB, again);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_WRITTEN(written, 0);
  EXPECT_THAT(again.arrived, ElementsAre(kMiB));
  fetched.reset();

  Told more;
  written = writtenSoFar();
  std::optional<Fetcher::Fetched> whole = setup.fetch("f.bin", 0, more);
  ASSERT_TRUE(whole.has_value());
  EXPECT_WRITTEN(written, kMiB - 1);
  EXPECT_THAT(more.arrived, ElementsAre(3 * kMiB));
  EXPECT_EQ(readFile(whole->copy.path()), content);
}

// The bytes of an origin file of `size` whose 1 MiB blocks differ.
std::string blocksOf(std::int64_t size) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (std::int64_t at = 0; at < size; at += kMiB) {
    bytes += patterned(static_cast<std::size_t>(std::min(kMiB, size - at)), 0,
                       static_cast<char>(at / kMiB + 1));
  }
  return bytes;
}

// A sync that does nothing: what the disk does with the bytes is no concern here.
class NoSync final : public NorvaneFiles::FileSync {
 public:
  int syncData(int) override { return 0; }
};

// Reads of a 64 MiB file at scattered places, each asking for the file's bytes up to the end of
// its 1 MiB block: the cache writes the file's bytes once in all, whatever the order. The
// figures are printed for the record.
TEST(FetcherTest, ScatteredFetchesOfABigFileWriteItsBytesOnce) {
  const std::int64_t size = 64 * kMiB;
  struct Case {
    const char* name;
    std::vector<std::int64_t> blocks;  // the block each fetch reads
  };
  const Case cases[] = {
      {"near the end, then four scattered", {63, 7, 41, 22, 55}},
      {"four scattered, growing, then near the end", {7, 22, 41, 55, 63}},
  };
  const std::string content = blocksOf(size);
  NoSync noSync;
  FetchOptions options;
  options.sync = &noSync;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchSetup setup = oneFile(content, options);
    const std::int64_t written = writtenSoFar();
    for (std::int64_t block : c.blocks) {
      Told told;
      std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", (block + 1) * kMiB, told);
      ASSERT_TRUE(fetched.has_value());
      EXPECT_EQ(fetched->copy.length(), (block + 1) * kMiB);
      NorvaneFiles::UniqueFd copy(::open(fetched->copy.path().c_str(), O_RDONLY | O_CLOEXEC));
      std::string bytes(static_cast<std::size_t>(kMiB), '\0');
      ASSERT_EQ(::pread(copy.get(), bytes.data(), bytes.size(), block * kMiB), kMiB);
      EXPECT_TRUE(bytes == content.substr(static_cast<std::size_t>(block * kMiB), kMiB))
          << "block " << block;
    }
    const std::int64_t copied = writtenSoFar() - written;
    EXPECT_WRITTEN(written, size);
    struct stat status {};
    ASSERT_EQ(::stat(setup.copyOf("f.bin").c_str(), &status), 0);
    const std::int64_t allocated = static_cast<std::int64_t>(status.st_blocks) * 512;
    EXPECT_LE(allocated, size + kMiB);
    std::cout << "[ figures  ] " << c.name << ": " << c.blocks.size() << " fetches wrote " << copied
              << " bytes; the cache copy takes " << allocated << " bytes on disk\n";
  }
}

// How many bytes of `file` share their blocks with another file.
std::int64_t sharedBytesOf(const fs::path& path) {
  NorvaneFiles::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr unsigned kExtents = 64;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  if (!file || ::ioctl(file.get(), FS_IOC_FIEMAP, map) != 0) return -1;
  std::int64_t shared = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) {
      shared += static_cast<std::int64_t>(map->fm_extents[i].fe_length);
    }
  }
  return shared;
}

// Where the origin and the cache share a file system that clones, the first fetch of a version
// makes its copy a clone of the whole file, whatever end it asked for: nothing is written. A
// throttled fetcher copies at its pace instead.
TEST(FetcherTest, WhereTheFileSystemClonesTheFirstCopyIsACloneOfTheWholeFile) {
  REQUIRE_CLONING_FOLDER();
  NorvaneFiles::testing::CloningFolder folder;
  // The origin is the cloning folder itself: the daemon names its origin after the folder's real
  // path, which this process sees only for the folder, not for what lies below it.
  auto on = [&](std::int64_t bytesPerSecond, const char* home) {
    FetchOptions options = throttledTo(bytesPerSecond);
    options.origin = folder.path();
    options.home = folder.path() / home;
    return options;
  };
  const std::int64_t size = 3 * kMiB + 5;
  const std::string content = patterned(static_cast<std::size_t>(size));
  {
    SCOPED_TRACE("unthrottled");
    FetchSetup setup = oneFile(content, on(0, "clone"));
    Told told;
    const std::int64_t written = writtenSoFar();
    std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 10, told);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_WRITTEN(written, 0);
    EXPECT_THAT(told.arrived, ElementsAre(10));
    EXPECT_EQ(fetched->copy.length(), 10);
    EXPECT_EQ(readFile(fetched->copy.path()), content);
    EXPECT_GE(sharedBytesOf(fetched->copy.path()), 3 * kMiB);
    fetched.reset();
    EXPECT_EQ(recordedLengthOf(setup.copyOf("f.bin")), size);

    // The rest is there already.
    Told whole;
    ASSERT_TRUE(setup.fetch("f.bin", 0, whole));
    EXPECT_THAT(whole.arrived, ElementsAre(size));
    EXPECT_WRITTEN(written, 0);
  }
  {
    SCOPED_TRACE("throttled");
    FetchSetup setup = oneFile(content.substr(0, 250), on(1000, "throttled"));
    Told told;
    std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 150, told);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_THAT(told.arrived, ElementsAre(100, 150));
    EXPECT_EQ(readFile(fetched->copy.path()), content.substr(0, 150));
  }
}

}  // namespace
}  // namespace NorvaneDaemon
