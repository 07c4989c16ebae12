// norvane-files mount: the daemon's tree as a FUSE file system at a folder, served in the
// foreground until SIGINT, SIGTERM or an unmount from outside, and unmounted on the way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/file_provider_extension.h"
#include "platform/json.h"

namespace NorvaneFiles::mount {

struct MountOptions {
  std::filesystem::path mountPoint;
  std::chrono::milliseconds pollPeriod{5000};
  bool debug = false;  // libfuse's trace of every request, on standard error
  // Where file contents are kept; the default is defaultCacheFolder().
  std::optional<std::filesystem::path> cacheFolder;
  // The alignment of fetches, a power of two: files no larger are fetched whole.
  std::int64_t block = std::int64_t{1} << 20;
  // The bound on the bytes the cache holds (default 10 GiB), and the bytes its file system keeps
  // free (default 5% of it).
  std::optional<std::int64_t> cacheMax;
  std::optional<std::int64_t> cacheMinFree;
};

// Why `mountPoint` cannot take the mount (missing, not a folder, already a mount point), or
// nothing when it can.
std::optional<std::string> unusableMountPoint(const std::filesystem::path& mountPoint);

// The content cache's folder for a mount at `mountPoint`: `chosen`, else defaultCacheFolder(),
// made absolute; or why it cannot be used (no home, inside the mount).
std::variant<std::filesystem::path, std::string> cacheFolderFor(
    const std::optional<std::filesystem::path>& chosen, const std::filesystem::path& mountPoint);

// Where the mount's events go, one JSON value each (the console prints them as lines).
using Report = std::function<void(const json::value& event)>;

// Mounts, serves and unmounts. Reports each event:
// {"mounted": PATH} once the mount is up, {"changes": {"updated": N, "deleted": N}} for each
// change set applied, {"changes": "expired"} when every listing was dropped, and
// {"unmounted": PATH} at the end. Gives 0 when the mount ended by a signal or an unmount, 1 when it
// could not be made.
int runMount(NSFileProviderReplicatedExtension& extension, const MountOptions& options,
             const Report& report);

}  // namespace NorvaneFiles::mount
