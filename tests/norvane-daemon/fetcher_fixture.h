// The fetcher driven directly, without a connection: a real origin, a cache folder under a home
// of its own, clients made of callbacks that record what the fetcher tells them, and the count
// of bytes this process has written, to see how much a fetch copied.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "copy_record.h"
#include "fetcher.h"
#include "support/file_facts.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {

constexpr std::int64_t kMiB = 1 << 20;

// What a fetch told its client.
struct Told {
  std::vector<std::int64_t> arrived;
  std::vector<std::optional<Fetcher::Clock::time_point>> paces;
};

// A client that records what it is told, runs `onArrived` each time bytes arrive, and wants the
// rest as long as `wanted` says so (always, without it).
inline Fetcher::Client recordingClient(Told& told, std::function<void(std::int64_t)> onArrived = {},
                                       std::function<bool()> wanted = {}) {
  return Fetcher::Client{[&told, onArrived](std::int64_t arrived) {
                           told.arrived.push_back(arrived);
                           if (onArrived) onArrived(arrived);
                           return true;
                         },
                         [&told, wanted](std::optional<Fetcher::Clock::time_point> until) {
                           told.paces.push_back(until);
                           return !wanted || wanted();
                         }};
}

// The bytes this process has handed to write calls so far, copies in the kernel included
// (/proc/self/io "wchar"): a copy made twice counts twice, and a clone counts nothing.
inline std::int64_t writtenSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// Expects the bytes written since `before` (a writtenSoFar()) to be `expected`. Under the
// sanitizers, whose checks of an object's type write through a pipe of their own, up to 64 KiB
// more pass; in the other builds the count is exact.
#define EXPECT_WRITTEN(before, expected)                         \
  do {                                                           \
    const std::int64_t writtenSince = writtenSoFar() - (before); \
    const std::int64_t writtenExpected = (expected);             \
    if constexpr (NorvaneFiles::testing::kUnderSanitizers) {     \
      EXPECT_GE(writtenSince, writtenExpected);                  \
      EXPECT_LE(writtenSince, writtenExpected + 64 * 1024);      \
    } else {                                                     \
      EXPECT_EQ(writtenSince, writtenExpected);                  \
    }                                                            \
  } while (false)

// The size of a file, or -1 when it cannot be seen.
inline std::int64_t sizeOnDisk(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
}

// The complete length recorded on a cache copy; nothing when it has none.
inline std::optional<std::int64_t> recordedLengthOf(const std::filesystem::path& path) {
  NorvaneFiles::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  EXPECT_TRUE(file) << path;
  return file ? recordedLength(file.get()) : std::nullopt;
}

// An origin holding some files, and a cache folder under a home with a fetcher over them.
// restart() makes the folder and the fetcher again, as the next run of the daemon would.
struct FetchOptions {
  std::int64_t bytesPerSecond = 0;
  std::int64_t maxBytes = CacheFolder::kDefaultMaxBytes;
  NorvaneFiles::FileSync* sync = &NorvaneFiles::FileSync::system();
  // The origin folder and the home; empty: folders of a temporary folder of the setup's own.
  std::filesystem::path origin;
  std::filesystem::path home;
};

class FetchSetup {
 public:
  explicit FetchSetup(const std::vector<std::pair<std::string, std::string>>& files,
                      FetchOptions options = {})
      : options_(std::move(options)),
        origin_(options_.origin.empty() ? scratch_.path() / "origin" : options_.origin),
        home_(options_.home.empty() ? scratch_.path() / "home" : options_.home) {
    for (const auto& [name, content] : files) write(name, content);
    std::filesystem::create_directories(home_);
    tree_ = std::make_unique<Tree>(Origin(origin_), "test", 100);
    restart();
  }
  ~FetchSetup() {
    fetcher_.reset();
    cache_.reset();
  }

  void restart() {
    fetcher_.reset();
    cache_.reset();
    cache_ = std::make_unique<CacheFolder>(home_, options_.maxBytes, *options_.sync);
    fetcher_ = std::make_unique<Fetcher>(*tree_, *cache_, options_.bytesPerSecond);
  }

  // Writes a file of the origin, anew.
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(origin_);
    std::ofstream(origin_ / name, std::ios::binary | std::ios::trunc) << content;
    return origin_ / name;
  }

  std::string id(const std::string& name) const {
    return NorvaneFiles::testing::inodeOf(origin_ / name);
  }
  std::optional<Fetcher::Fetched> fetch(const std::string& name, std::int64_t end,
                                        const Fetcher::Client& client) {
    return fetcher_->fetch(id(name), end, client);
  }
  std::optional<Fetcher::Fetched> fetch(const std::string& name, std::int64_t end, Told& told) {
    return fetch(name, end, recordingClient(told));
  }

  // Where the copy of the current version of `name` lies, whether or not there is one.
  std::filesystem::path copyOf(const std::string& name) const {
    struct stat status {};
    EXPECT_EQ(::stat((origin_ / name).c_str(), &status), 0) << name;
    return cache_->path() / FileVersion::of(status).text();
  }
  // The names in the cache folder, temporary ones included, sorted.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(cache_->path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::filesystem::path& origin() const { return origin_; }
  CacheFolder& cache() { return *cache_; }
  Fetcher& fetcher() { return *fetcher_; }

 private:
  NorvaneFiles::testing::TempDir scratch_;
  FetchOptions options_;
  std::filesystem::path origin_;
  std::filesystem::path home_;
  std::unique_ptr<Tree> tree_;
  std::unique_ptr<CacheFolder> cache_;
  std::unique_ptr<Fetcher> fetcher_;
};

}  // namespace NorvaneDaemon
