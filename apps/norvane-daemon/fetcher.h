// Fetcher: does the work of "fetch". It copies an origin file's first bytes, up to the end the
// client asked for (the whole file for 0), into the cache folder, telling the client how many
// bytes have arrived after each chunk lands, and gives the cache copy that holds them. A
// complete cache copy of the same version that holds enough bytes is given again instead, its
// length told once. The copy stops, and its temporary file goes, as soon as the client goes
// away; the fetcher asks the client between chunks.
//
// With a throttle the copy is paced to that many bytes per second, in chunks of about a tenth of
// a second each, so that a client sees progress and can cancel.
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

  // The client of one fetch, as the fetcher sees it.
  struct Client {
    // Told the bytes arrived so far: after each chunk that lands, or once for a copy given
    // again. False: the client is gone.
    std::function<bool(std::int64_t arrived)> arrived;
    // Whether the client still wants the rest of the copy. With a time (a throttled copy's pace
    // for its next chunk), waits until then first, and gives false as soon as the client goes.
    std::function<bool(std::optional<Clock::time_point> until)> stillWanted;
  };

  // What a fetch copied: the cache copy (kept from removal while this exists) and the item as
  // it was copied, its size the size of the version read.
  struct Fetched {
    CachedCopy copy;
    Entry item;
  };

  // REQUIRES: tree and cache outlive the fetcher. bytesPerSecond 0: no throttle.
  Fetcher(Tree& tree, CacheFolder& cache, std::int64_t bytesPerSecond);

  // Nothing when the client went away before the copy was complete. Throws Refusal (also after
  // progress was told) and std::system_error.
  std::optional<Fetched> fetch(const std::string& id, std::int64_t end, const Client& client);

 private:
  // Copies [0, length) of `source` into `copy`, telling the client. False when the client went
  // away.
  bool copyWithProgress(int source, int copy, std::int64_t length, const Client& client);

  Tree& tree_;
  CacheFolder& cache_;
  std::int64_t bytesPerSecond_;
};

}  // namespace NorvaneDaemon
