// Keeps pinned files whole on the disk: walks what is pinned (the items pinned directly, and
// everything under a pinned folder) and downloads, whole and in the background, each pinned file
// whose bytes are not all present, by reading it through the content cache block by block, at
// most a few files at once. A walk runs at start (so that downloads cut short by a stop resume),
// and when asked: a pin was set, a poll brought changes or an expiry. While the daemon does not
// answer, nothing is downloaded; the walk is made again after the next poll that the daemon
// answers, never sooner. When the cache's disk is full (a download met ENOSPC with nothing left
// to evict), the walk stops there and is made again after a poll at least a minute later, or
// sooner when asked.
//
// The summary of the last walk says how many files are pinned and how many of their bytes are
// not present (as found by the walk; a download under way lowers it as its files complete).
//
// Thread-safe. Walks and downloads run on threads of its own; stop() ends them promptly: the
// listing waited for and the reads under way are answered EINTR.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mount/content_cache.h"
#include "mount/listing_loader.h"
#include "mount/mount_state.h"
#include "mount/tree_walk.h"

namespace NorvaneFiles::mount {

struct PinSummary {
  std::int64_t pinnedFiles = 0;   // files pinned, directly or through a folder
  std::int64_t bytesMissing = 0;  // their bytes not present
  friend bool operator==(const PinSummary&, const PinSummary&) = default;
};

class PinDownloader {
 public:
  struct Options {
    std::int64_t block = std::int64_t{1} << 20;  // the size of each read
    int filesAtOnce = 3;
  };

  // `daemonAnswers` tells whether the daemon answered its last question. Every argument must
  // outlive the downloader.
  PinDownloader(MountState& state, ListingLoader& loader, ContentCache& contents, Options options,
                std::function<bool()> daemonAnswers);
  // stop().
  ~PinDownloader();
  PinDownloader(const PinDownloader&) = delete;
  PinDownloader& operator=(const PinDownloader&) = delete;

  // Starts the walking thread, with a first walk.
  void start();
  // Asks for a walk: one starts once the one under way (if any) has ended.
  void walk();
  // A poll was answered: walks again when the last walk left files for want of the daemon.
  void afterPoll();
  // Ends the walk and the downloads under way and starts no more, waiting at most `limit`;
  // false when they still run (the downloader must then not be destroyed).
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

  PinSummary summary() const;
  // Walks ended so far.
  std::uint64_t walks() const;

 private:
  // A pinned file and how many of its bytes were not present when walked.
  struct Missing {
    TreeWalk::File file;
    std::int64_t bytes;
  };

  void run();
  void walkOnce();
  // Downloads the files, a few at once; true when every one is now whole. Starts no more once one
  // met a full disk (`full` is then set).
  bool download(const std::vector<Missing>& files, bool& full);
  // Reads the whole file through the cache: 0 when it ended whole, else an errno.
  int downloadFile(const Missing& missing);
  // One read of the cache, waited for; its errno (0: bytes came).
  int readBlock(ContentCache::OpenFile& open, std::int64_t offset, std::int64_t& length);
  bool stopping() const;

  MountState& state_;
  ListingLoader& loader_;
  ContentCache& contents_;
  const Options options_;
  std::function<bool()> daemonAnswers_;
  TreeWalk walker_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;        // guarded by mutex_
  bool ended_ = false;           // the thread's loop returned; guarded by mutex_
  bool requested_ = false;       // guarded by mutex_
  bool retryAfterPoll_ = false;  // guarded by mutex_
  // After a full disk, the first time a poll may bring a walk again; guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> retryAfterFull_;
  std::set<std::uint64_t> reads_;  // the reads under way; guarded by mutex_
  PinSummary summary_;             // guarded by mutex_
  std::uint64_t walks_ = 0;        // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
