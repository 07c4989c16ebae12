// Fetcher: does the work of "fetch". It makes sure the cache copy of the origin file's current
// version holds the file's first bytes up to the end the client asked for (the whole file for
// 0), and gives that copy with exactly that length: never more, so that a client takes no more
// than it asked for, and never more than the copy holds.
//
// Each version has one copy, which grows (see CacheFolder, GrowingCopy): a fetch whose end lies
// past the copy's complete bytes extends it, copying only the bytes from there on, and tells the
// client how many bytes have arrived after each chunk lands. Meanwhile other fetches of the same
// version wait for the bytes they need, told of the bytes as they arrive, or are answered at once
// when the copy holds them already (their length told once). Should the extending fetch's client
// go away, the copy stops growing there and a waiting fetch goes on from that point. Where the
// origin and the cache lie on one file system that clones, the first copy of a version shares
// every block of the whole file instead: a snapshot of the file, taken at once.
//
// The origin's version is checked after every chunk (and after a clone): bytes read while the
// file was being written may mix two versions, so the fetch is refused and those bytes never
// count as complete.
//
// A fetch stops as soon as its client goes away; the fetcher asks the client between chunks,
// and while waiting. With a throttle the copy is paced to that many bytes per second, in chunks
// of about a tenth of a second each, so that a client sees progress and can cancel; a throttled
// fetcher never clones.
//
// What goes over the wire is the service's business: the fetcher only calls the client's
// callbacks.
//
// Thread-safe: any number of fetches may run at once, of one file or of several.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cache_folder.h"
#include "snapshot.h"
#include "tree.h"

namespace NorvaneDaemon {

class Fetcher {
 public:
  using Clock = std::chrono::steady_clock;

  // The client of one fetch, as the fetcher sees it. Called on the fetch's thread.
  struct Client {
    // Told the bytes arrived so far, counts that grow up to the end asked for: after each chunk
    // that lands or that another fetch adds, or once when the copy held them already. False:
    // the client is gone.
    std::function<bool(std::int64_t arrived)> arrived;
    // Whether the client still wants the rest of the copy. With a time (a throttled copy's pace
    // for its next chunk), waits until then first, and gives false as soon as the client goes.
    std::function<bool(std::optional<Clock::time_point> until)> stillWanted;
  };

  // What a fetch gives: the cache copy (kept from removal while this exists), whose length() is
  // the end asked for, clipped to the file, and the item as it was copied, its size the size of
  // the version read.
  struct Fetched {
    CachedCopy copy;
    Entry item;
  };

  // REQUIRES: tree and cache outlive the fetcher. bytesPerSecond 0: no throttle.
  Fetcher(Tree& tree, CacheFolder& cache, std::int64_t bytesPerSecond);

  // Nothing when the client went away before the bytes were there. Throws Refusal (also after
  // progress was told) and std::system_error.
  std::optional<Fetched> fetch(const std::string& id, std::int64_t end, const Client& client);

 private:
  class Arrivals;

  // Extends the copy of `version` to `end`, telling the client as bytes land. False when the
  // client went away.
  bool extend(int source, const FileVersion& version, CopyExtension& extension, std::int64_t end,
              const Client& client, Arrivals& arrivals);
  // Makes the copy, still empty, a clone of the whole version. False when the file systems
  // cannot clone these files.
  bool cloneWhole(int source, const FileVersion& version, CopyExtension& extension);

  Tree& tree_;
  CacheFolder& cache_;
  std::int64_t bytesPerSecond_;
};

}  // namespace NorvaneDaemon
