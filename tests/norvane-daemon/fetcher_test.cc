// The fetcher driven directly, without a connection: a real origin and cache folder, and a
// client made of callbacks that record what the fetcher tells them.
#include "fetcher.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "refusal.h"
#include "support/file_facts.h"
#include "support/patterned.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

namespace fs = std::filesystem;
using NorvaneFiles::testing::inodeOf;
using NorvaneFiles::testing::patterned;
using NorvaneFiles::testing::readFile;
using NorvaneFiles::testing::TempDir;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::int64_t kMiB = 1 << 20;

// What a fetch told its client.
struct Told {
  std::vector<std::int64_t> arrived;
  std::vector<std::optional<Fetcher::Clock::time_point>> paces;
};

// An origin holding one file, "f.bin", and a fetcher over it with a cache folder of its own.
struct OneFile {
  explicit OneFile(const std::string& content, std::int64_t bytesPerSecond = 0)
      : file(origin.write("f.bin", content)),
        id(inodeOf(file)),
        tree(Origin(origin.path()), "test", 100),
        cache(home.path()),
        fetcher(tree, cache, bytesPerSecond) {}

  // The files in the cache folder, temporary ones included.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir origin;
  TempDir home;
  fs::path file;
  std::string id;
  Tree tree;
  CacheFolder cache;
  Fetcher fetcher;
};

// A client that records what it is told, runs `onArrived` each time bytes arrive, and always
// wants the rest.
Fetcher::Client recordingClient(Told& told, std::function<void(std::int64_t)> onArrived = {}) {
  return Fetcher::Client{[&told, onArrived](std::int64_t arrived) {
                           told.arrived.push_back(arrived);
                           if (onArrived) onArrived(arrived);
                           return true;
                         },
                         [&told](std::optional<Fetcher::Clock::time_point> until) {
                           told.paces.push_back(until);
                           return true;
                         }};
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
    OneFile origin(content);
    Told told;
    std::optional<Fetcher::Fetched> fetched =
        origin.fetcher.fetch(origin.id, c.end, recordingClient(told));
    ASSERT_TRUE(fetched.has_value());
    const std::int64_t wanted = c.arrived.empty() ? 0 : c.arrived.back();
    EXPECT_EQ(fetched->copy.length(), wanted);
    EXPECT_EQ(readFile(fetched->copy.path()), content.substr(0, wanted));
    EXPECT_EQ(fetched->item.id, origin.id);
    EXPECT_EQ(fetched->item.name, "f.bin");
    EXPECT_EQ(fetched->item.size, c.size);
    EXPECT_THAT(told.arrived, ElementsAreArray(c.arrived));
    // Unthrottled: after each chunk the client is only asked whether it still wants the rest.
    EXPECT_EQ(told.paces, std::vector<std::optional<Fetcher::Clock::time_point>>(c.arrived.size(),
                                                                                 std::nullopt));
  }
}

TEST(FetcherTest, GivesACompleteCopyAgainTellingItsLengthOnce) {
  const std::string content = patterned(kMiB + 10);
  OneFile origin(content);
  Told first;
  ASSERT_TRUE(origin.fetcher.fetch(origin.id, 0, recordingClient(first)).has_value());
  Told again;
  std::optional<Fetcher::Fetched> fetched =
      origin.fetcher.fetch(origin.id, 20, recordingClient(again));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_THAT(again.arrived, ElementsAreArray({kMiB + 10}));
  EXPECT_THAT(again.paces, IsEmpty());
  EXPECT_EQ(readFile(fetched->copy.path()), content);
}

TEST(FetcherTest, AThrottledCopyGoesInTenthsOfTheRateAtAnIncreasingPace) {
  OneFile origin(patterned(250), 1000);
  Told told;
  ASSERT_TRUE(origin.fetcher.fetch(origin.id, 0, recordingClient(told)).has_value());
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

TEST(FetcherTest, AClientThatGoesEndsTheCopyAndLeavesNoFile) {
  OneFile origin(patterned(3 * kMiB));
  std::vector<std::int64_t> arrived;
  Fetcher::Client leaving{[&](std::int64_t n) {
                            arrived.push_back(n);
                            return true;
                          },
                          [](std::optional<Fetcher::Clock::time_point>) { return false; }};
  EXPECT_FALSE(origin.fetcher.fetch(origin.id, 0, leaving).has_value());
  EXPECT_THAT(arrived, ElementsAreArray({kMiB}));
  EXPECT_THAT(origin.cacheFiles(), IsEmpty());
}

// A file written to while it is copied: the bytes may mix two versions, so none are given.
TEST(FetcherTest, AFileChangedDuringTheCopyIsRefused) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      // Seen when the copy is done: the file is no longer the version that was copied.
      {"appended to", 5,
       [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"appended to between chunks", 2 * kMiB,
       [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }},
      // Seen when a read comes up short.
      {"cut short", 3 * kMiB, [](const fs::path& path) { fs::resize_file(path, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneFile origin(patterned(static_cast<std::size_t>(c.size)));
    Told told;
    bool changed = false;
    auto changeOnce = [&](std::int64_t) {
      if (!changed) c.change(origin.file);
      changed = true;
    };
    try {
      origin.fetcher.fetch(origin.id, 0, recordingClient(told, changeOnce));
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& refusal) {
      EXPECT_STREQ(refusal.what(), "the file changed while it was read");
    }
    EXPECT_TRUE(changed);
    EXPECT_THAT(origin.cacheFiles(), IsEmpty());
  }
}

}  // namespace
}  // namespace NorvaneDaemon
