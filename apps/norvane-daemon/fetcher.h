// Fetcher: answers "fetch". It copies an origin file's first bytes, up to the end the client
// asked for (the whole file for 0), into the cache folder, sending {"arrived": N} after each
// chunk lands, then the final answer {"path", "arrived", "item"}. A complete cache copy of the
// same version that holds enough bytes is given again instead. The copy stops, and its
// temporary file goes, as soon as the client goes away or the daemon stops.
//
// With a throttle the copy is paced to that many bytes per second, in chunks of about a tenth of
// a second each, so that a client sees progress and can cancel.
//
// Thread-safe: any number of fetches may run at once, of one file or of several.
#pragma once

#include <cstdint>
#include <string>

#include "cache_folder.h"
#include "connection.h"
#include "tree.h"

namespace NorvaneDaemon {

class Fetcher {
 public:
  // REQUIRES: tree and cache outlive the fetcher. bytesPerSecond 0: no throttle.
  Fetcher(Tree& tree, CacheFolder& cache, std::int64_t bytesPerSecond);

  // Throws Refusal (before or after progress answers) and std::system_error.
  void fetch(const std::string& id, std::int64_t end, Connection& connection);

 private:
  // Copies [0, length) of `source` into `copy`, reporting progress. False when the connection
  // was abandoned.
  bool copyWithProgress(int source, int copy, std::int64_t length, Connection& connection);

  Tree& tree_;
  CacheFolder& cache_;
  std::int64_t bytesPerSecond_;
};

}  // namespace NorvaneDaemon
