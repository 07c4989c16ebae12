/*
 * Keeps one thread that finds the missing bytes of pinned files and reads them through the content
 * cache, using only the length and error of each read. run() sleeps until a walk is requested, and
 * walkOnce() then publishes a summary and passes incomplete files to download(), whose threads go
 * through downloadFile() and readBlock(). A walk that leaves work undone sets a retry mark, which
 * afterPoll() turns into a new request. stop() works from the other side: it sets stopping_,
 * cancels the walker and interrupts the reads listed in reads_.
 */
#include "mount/pin_downloader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// How long pinned downloads wait after they met a full disk, unless asked to walk sooner.
constexpr std::chrono::minutes kFullDiskPause{1};

}  // namespace

PinDownloader::PinDownloader(MountState& state, ListingLoader& loader, ContentCache& contents,
                             Options options, std::function<bool()> daemonAnswers)
    : state_(state),
      loader_(loader),
      contents_(contents),
      options_(options),
      daemonAnswers_(std::move(daemonAnswers)),
      walker_(state, loader) {}

PinDownloader::~PinDownloader() { stop(std::chrono::milliseconds::max()); }

void PinDownloader::start() {
  {
    std::lock_guard lock(mutex_);
    // Set before the thread exists, so its first wait falls through to a walk. Call start() once
    // only: assigning over a thread that is still joinable ends the process.
    requested_ = true;
  }
  thread_ = std::thread([this] { run(); });
}

void PinDownloader::walk() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  wake_.notify_all();
}

void PinDownloader::afterPoll() {
  std::lock_guard lock(mutex_);
  const bool fullPauseOver =
      retryAfterFull_ && std::chrono::steady_clock::now() >= *retryAfterFull_;
  if (!retryAfterPoll_ && !fullPauseOver) return;
  retryAfterPoll_ = false;
  retryAfterFull_.reset();
  requested_ = true;
  wake_.notify_all();
}

bool PinDownloader::stop(std::chrono::milliseconds limit) {
  std::set<std::uint64_t> reads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Copied so that interrupt() is called without mutex_. readBlock() takes mutex_ while holding
    // its answer's mutex, so a callback run from inside interrupt() could otherwise deadlock with
    // it.
    reads = reads_;
    wake_.notify_all();
  }
  walker_.cancel();
  for (std::uint64_t read : reads) contents_.interrupt(read);
  // Never started, or already joined by an earlier stop(), so the destructor may call this again.
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(mutex_);
    // Waits for ended_ because a std::thread cannot be joined with a time limit. After a timeout
    // the thread stays joinable, and a later stop() can wait again.
    bool ended = limit == std::chrono::milliseconds::max()
                     ? (wake_.wait(lock, [&] { return ended_; }), true)
                     : wake_.wait_for(lock, limit, [&] { return ended_; });
    if (!ended) return false;
  }
  thread_.join();
  return true;
}

PinSummary PinDownloader::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

std::uint64_t PinDownloader::walks() const {
  std::lock_guard lock(mutex_);
  return walks_;
}

bool PinDownloader::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void PinDownloader::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || requested_; });
    if (stopping_) break;
    // Cleared before the walk, not after, so that a request made while it runs brings one more;
    // several such requests merge into one.
    requested_ = false;
    lock.unlock();
    try {
      // An exception leaving the thread would end the process, so it is logged and the walk counts
      // as ended.
      walkOnce();
    } catch (const std::exception& error) {
      mountLog().error("the walk of the pinned items failed: {}", error.what());
    }
    lock.lock();
    ++walks_;
    wake_.notify_all();
  }
  ended_ = true;
  wake_.notify_all();
}

void PinDownloader::walkOnce() {
  TreeWalk::Found found;
  for (Inode pinned : state_.pinnedItems()) {
    if (stopping()) return;
    walker_.filesUnder(pinned, found);
  }
  // The summary of the previous walk stays, as a cancelled walk has not seen everything.
  if (found.cancelled) return;
  PinSummary summary;
  std::vector<Missing> missing;
  for (const TreeWalk::File& file : found.files) {
    // Capped at the listed size so that the missing count is never negative. A file of 3,000,000
    // bytes with 1,048,576 present adds 1,951,424 to bytesMissing.
    std::int64_t present = std::min(contents_.presentBytes(file.identifier), file.size);
    ++summary.pinnedFiles;
    summary.bytesMissing += file.size - present;
    if (present < file.size) missing.push_back({file, file.size - present});
  }
  {
    // Published before any download starts, because downloadFile() lowers this same summary as
    // files complete.
    std::lock_guard lock(mutex_);
    summary_ = summary;
  }
  const bool answers = daemonAnswers_();
  bool full = false;
  bool whole = missing.empty() || (answers && download(missing, full));
  // A folder that could not be listed while the daemon was away is listed after it is back.
  if (found.unlisted > 0 && !answers) whole = false;
  if (whole || stopping()) return;
  std::lock_guard lock(mutex_);
  if (full) {
    // Trying again at every poll would only meet the full disk again, file after file.
    mountLog().error("the cache's disk is full: pinned files wait for room");
    retryAfterFull_ = std::chrono::steady_clock::now() + kFullDiskPause;
  } else {
    retryAfterPoll_ = true;
  }
}

bool PinDownloader::download(const std::vector<Missing>& files, bool& full) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> whole = true;
  std::atomic<bool> diskFull = false;
  auto work = [&] {
    // The threads share one counter, so a large file holds up only the thread that took it. An
    // ordinary error lets the rest go on; a full disk keeps further files from being taken, while
    // those begun carry on.
    for (std::size_t index; !diskFull && (index = next++) < files.size() && !stopping();) {
      int error = downloadFile(files[index]);
      if (error != 0) whole = false;
      if (error == ENOSPC) diskFull = true;
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is one of the workers: with filesAtOnce 3 and five files two threads are
  // started, with one file none.
  int count = std::min<int>(options_.filesAtOnce, static_cast<int>(files.size()));
  for (int thread = 1; thread < count; ++thread) threads.emplace_back(work);
  work();
  // The threads use the locals of this call by reference, so they must end before it returns.
  for (std::thread& thread : threads) thread.join();
  full = diskFull;
  // A stop can leave files untaken with no error recorded, so it counts as not whole.
  return whole && !stopping();
}

int PinDownloader::downloadFile(const Missing& missing) {
  const TreeWalk::File& file = missing.file;
  std::unique_ptr<ContentCache::OpenFile> open;
  try {
    bool keepCache = false;
    open = contents_.open(file.identifier, file.inode, file.size, keepCache);
  } catch (const std::system_error& error) {
    mountLog().error("cannot download pinned {}: {}", file.identifier.rawValue(), error.what());
    // Zero would mean success to download(), so an error without a code becomes EIO.
    return error.code().value() ? error.code().value() : EIO;
  }
  int error = 0;
  std::int64_t offset = 0;
  while (offset < file.size && !stopping()) {
    std::int64_t length = std::min(options_.block, file.size - offset);
    error = readBlock(*open, offset, length);
    // readBlock() sets length to the bytes that came, so a short read moves offset only that far.
    // An empty read without an error would repeat forever, so it ends the loop.
    if (error != 0 || length == 0) break;
    offset += length;
  }
  contents_.release(std::move(open));
  if (error != 0 && error != EINTR) {
    mountLog().error("cannot download pinned {}: {}", file.identifier.rawValue(),
                     std::generic_category().message(error));
  }
  bool whole = error == 0 && offset >= file.size;
  if (whole) {
    std::lock_guard lock(mutex_);
    // Takes off what the walk counted as missing, not the bytes read here, since blocks already
    // present are read too.
    summary_.bytesMissing = std::max<std::int64_t>(0, summary_.bytesMissing - missing.bytes);
  }
  // A loop that ended early without an error, by a stop or an empty read, answers EIO.
  return whole ? 0 : error ? error : EIO;
}

int PinDownloader::readBlock(ContentCache::OpenFile& open, std::int64_t offset,
                             std::int64_t& length) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable came;
    bool done = false;
    ReadResult result;
  };
  // Shared with the callback, which may still be unlocking the mutex when this method has woken
  // and returned.
  auto answer = std::make_shared<Answer>();
  std::uint64_t id = contents_.newReadId();
  {
    std::lock_guard lock(mutex_);
    // Checked and registered under one lock: either stop() copies this id, or the read is not
    // begun.
    if (stopping_) return EINTR;
    reads_.insert(id);
  }
  contents_.read(open, id, offset, static_cast<std::size_t>(length),
                 [answer](const ReadResult& result) {
                   std::lock_guard lock(answer->mutex);
                   answer->result = result;
                   answer->done = true;
                   answer->came.notify_all();
                 });
  std::unique_lock lock(answer->mutex);
  answer->came.wait(lock, [&] { return answer->done; });
  {
    std::lock_guard downloads(mutex_);
    reads_.erase(id);
  }
  length = static_cast<std::int64_t>(answer->result.length);
  return answer->result.error;
}

}  // namespace NorvaneFiles::mount
