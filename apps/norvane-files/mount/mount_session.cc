#include "mount/mount_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "mount/cache_bound.h"
#include "mount/change_poller.h"
#include "mount/content_cache.h"
#include "mount/content_source.h"
#include "mount/content_store.h"
#include "mount/fuse_file_system.h"
#include "mount/fuse_notification_sink.h"
#include "mount/listing_loader.h"
#include "mount/mount_log.h"
#include "mount/mount_status.h"
#include "mount/notifier.h"
#include "mount/pin_attributes.h"
#include "mount/pin_downloader.h"
#include "mount/service_manager.h"
#include "mount/stop_signals.h"
#include "mount/tree_store.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/json.h"

namespace NorvaneFiles::mount {
namespace {

// How long a request waiting on the daemon may delay the way out.
constexpr std::chrono::seconds kShutdownGrace{5};
constexpr int kMaxWorkerThreads = 16;

struct SessionDeleter {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};
using Session = std::unique_ptr<fuse_session, SessionDeleter>;

struct LoopConfigDeleter {
  void operator()(fuse_loop_config* config) const { fuse_loop_cfg_destroy(config); }
};

Session newSession(FuseFileSystem& fileSystem, bool debug) {
  // Neither "ro" nor "default_permissions": the kernel would then refuse the attributes that pin
  // and evict (EROFS; EACCES on files of mode 0444) before the mount sees them. Every change is
  // refused here instead (EROFS), and without allow_other the kernel lets no user but the one
  // who mounted in, so its permission checks would add nothing.
  std::vector<std::string> arguments = {"norvane-files", "-o", "fsname=norvane,subtype=norvane"};
  if (debug) arguments.push_back("-d");
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  Session session(fuse_session_new(&args, &FuseFileSystem::operations(), sizeof(fuse_lowlevel_ops),
                                   &fileSystem));
  fuse_opt_free_args(&args);
  return session;
}

}  // namespace

std::optional<std::string> unusableMountPoint(const std::filesystem::path& mountPoint) {
  struct statx status {};
  if (::statx(AT_FDCWD, mountPoint.c_str(), 0, STATX_TYPE, &status) != 0) {
    if (errno == ENOENT) return "there is no folder " + mountPoint.string();
    return mountPoint.string() + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(status.stx_mode)) return mountPoint.string() + " is not a folder";
  if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (status.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return mountPoint.string() + " is already a mount point";
  }
  return std::nullopt;
}

std::variant<std::filesystem::path, std::string> cacheFolderFor(
    const std::optional<std::filesystem::path>& chosen, const std::filesystem::path& mountPoint) {
  std::optional<std::filesystem::path> folder = chosen;
  try {
    if (!folder) folder = defaultCacheFolder();
  } catch (const std::system_error& error) {
    return std::string(error.what());
  }
  if (!folder) return std::string("there is no home folder to keep the cache in (use --cache)");
  std::error_code error;
  // The folders above it may be links (a ~/.cache kept on another disk), but the cache's own
  // folder is kept as named, not resolved: a link there is for the store to see and refuse.
  std::filesystem::path named = std::filesystem::absolute(*folder).lexically_normal();
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  std::filesystem::path canonical =
      std::filesystem::weakly_canonical(named.parent_path(), error) / named.filename();
  if (error) return folder->string() + ": " + error.message();
  std::filesystem::path mounted =
      std::filesystem::weakly_canonical(std::filesystem::absolute(mountPoint), error);
  if (error) return mountPoint.string() + ": " + error.message();
  auto [end, at] =
      std::mismatch(mounted.begin(), mounted.end(), canonical.begin(), canonical.end());
  if (end == mounted.end()) return "the cache " + canonical.string() + " would be inside the mount";
  return canonical;
}

namespace {

// Everything that runs beside the session loop, wound down in order while the loop still
// answers the kernel: nothing that waits for the kernel may outlive the loop, since an
// invalidation waits for the reads of its file and only a running loop answers them.
// Gives false when a request still waits on the daemon after the grace (the poller, a load or
// a fetch): the program must then leave without waiting for it.
bool windDown(ChangePoller& poller, ListingLoader& loader, ContentCache& contents,
              PinAttributes& pins, PinDownloader& downloads, CacheBound& bound, Notifier& notifier,
              std::atomic<NotificationSink*>& sinkForContents) {
  bool pollEnded = poller.stop(kShutdownGrace);
  contents.checkChangesWith(nullptr);
  // Their waits for listings and reads are answered EINTR: they end at once.
  bool pinsEnded = pins.stop(kShutdownGrace);
  bool downloadsEnded = downloads.stop(kShutdownGrace);
  bool loadsEnded = loader.waitIdle(kShutdownGrace);
  // Every read waiting for bytes is answered now; fetches end as their cancellation lands.
  bool fetchesEnded = contents.stop(kShutdownGrace);
  if (fetchesEnded) contents.keepSpaceWith(nullptr);
  bound.stop();
  sinkForContents = nullptr;
  notifier.stop();
  return pollEnded && pinsEnded && downloadsEnded && loadsEnded && fetchesEnded;
}

}  // namespace

int runMount(NSFileProviderReplicatedExtension& extension, const MountOptions& options,
             const Report& report) {
  if (auto why = unusableMountPoint(options.mountPoint)) {
    std::fprintf(stderr, "norvane-files: cannot mount: %s\n", why->c_str());
    return 1;
  }
  std::filesystem::path mountPoint = std::filesystem::absolute(options.mountPoint);
  auto folder = cacheFolderFor(options.cacheFolder, mountPoint);
  if (auto* why = std::get_if<std::string>(&folder)) {
    std::fprintf(stderr, "norvane-files: cannot mount: %s\n", why->c_str());
    return 1;
  }
  std::unique_ptr<ContentStore> store;
  try {
    store = std::make_unique<ContentStore>(std::get<std::filesystem::path>(folder));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "norvane-files: cannot mount: %s\n", error.what());
    return 1;
  }
  std::unique_ptr<TreeStore> tree;
  try {
    tree = std::make_unique<TreeStore>(store->folderDescriptor(), store->folder());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "norvane-files: cannot mount: %s\n", error.what());
    return 1;
  }
  // The extension stages fetched files beside the cache, so that taking them in is cheap.
  NSFileManager::defaultManager().setTemporaryDirectory(store->stagingFolder());
  ExtensionContentSource source(extension,
                                dynamic_cast<NSFileProviderPartialContentFetching*>(&extension));
  std::atomic<NotificationSink*> sinkForContents = nullptr;
  ContentCache contents(*store, source, ContentCache::Options{options.block},
                        [&sinkForContents](Inode inode) {
                          // The file's blocks on the disk grew: the kernel asks for its attributes
                          // again before the read that brought them is answered, so that du right
                          // after the read sees them. An attributes-only invalidation touches no
                          // page, so it cannot wait on a read under way, and this thread holds no
                          // lock of the mount.
                          if (NotificationSink* sink = sinkForContents) {
                            sink->send({KernelNotification::Kind::attributes, inode, 0, {}});
                          }
                        });

  MountState state(Owner{::getuid(), ::getgid()}, now(), tree.get());
  try {
    store->ledger().openedBefore(tree->accessTimes());
  } catch (const std::exception& error) {
    mountLog().error("cannot read when the cached items were last opened: {}", error.what());
  }
  CacheBound::Limits limits = CacheBound::defaultLimits(*store);
  if (options.cacheMax) limits.max = *options.cacheMax;
  if (options.cacheMinFree) limits.minFree = *options.cacheMinFree;
  const auto contentsAnchor = contents.storedAnchor();
  if (state.storedAnchor() && state.storedAnchor() == contentsAnchor) {
    // The bytes kept are of the tree kept: readable before the daemon answers.
    contents.currentAt(*contentsAnchor);
  } else if (!state.storedAnchor() && contentsAnchor) {
    mountLog().info(
        "the cache {} has no stored tree yet: its bytes are kept until the changes "
        "since they were fetched are known, and its folders are listed again",
        store->folder().string());
  }
  // The workers below refer to one another; they are made in this order and end in reverse.
  std::unique_ptr<ChangePoller> poller;
  ListingLoader loader(
      extension, state, [&poller] { poller->waitForFirstAnchor(); },
      [&poller] { return poller && poller->answering(); });
  PinDownloader downloads(state, loader, contents, PinDownloader::Options{options.block},
                          [&poller] { return poller && poller->answering(); });
  std::atomic<Notifier*> notifierForEvictions = nullptr;
  contents.onEvicted([&notifierForEvictions](const NSFileProviderItemIdentifier&, Inode inode) {
    // The kernel's pages of an evicted file go too, from the notifier's thread: read again, it
    // is fetched.
    Notifier* notifier = notifierForEvictions;
    if (notifier && inode != 0) {
      notifier->post({{KernelNotification::Kind::contents, inode, 0, {}}});
    }
  });
  PinAttributes pins(state, loader, contents, &downloads);
  FuseFileSystem fileSystem(state, loader, contents, CacheTimeouts{}, &pins);
  Session session = newSession(fileSystem, options.debug);
  if (!session) {
    std::fprintf(stderr, "norvane-files: cannot mount: the FUSE session could not be made\n");
    return 1;
  }
  std::optional<StopSignals> signals;
  try {
    signals.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "norvane-files: cannot mount: %s\n", error.what());
    return 1;
  }
  if (fuse_session_mount(session.get(), mountPoint.c_str()) != 0) {
    std::fprintf(stderr, "norvane-files: cannot mount at %s\n", mountPoint.c_str());
    return 1;
  }
  FuseNotificationSink sink(session.get());
  Notifier notifier(sink, &fileSystem.readsInFlight());
  fileSystem.readsInFlight().onReleased([&notifier](Inode inode) {
    notifier.post({{KernelNotification::Kind::contents, inode, 0, {}}});
  });
  sinkForContents = &sink;
  notifierForEvictions = &notifier;
  CacheBound bound(contents, *store, limits, [&state](const NSFileProviderItemIdentifier& item) {
    return state.pinned(item);
  });
  contents.keepSpaceWith(&bound);
  bound.start();
  MountStatus status(state, contents, *store, bound);
  status.countPinnedWith([&downloads] { return downloads.summary(); });
  fileSystem.showStatusWith([&status] { return status.text(); });
  poller = std::make_unique<ChangePoller>(
      extension, state, notifier,
      [&report, &downloads](std::size_t updated, std::size_t deleted, bool expired) {
        // What is pinned may have gained files, or lost bytes.
        downloads.walk();
        if (expired) return report(json::object{{"changes", "expired"}});
        report(json::object{{"changes", json::object{{"updated", updated}, {"deleted", deleted}}}});
      },
      &contents);
  contents.checkChangesWith(poller.get());
  poller->onAnswered([&downloads] { downloads.afterPoll(); });
  status.followPolls(poller.get());
  poller->start(options.pollPeriod);
  downloads.start();
  mountLog().info("mounted at {}", mountPoint.string());
  report(json::object{{"mounted", mountPoint.string()}});

  // Its thread waits for the loop below to answer, so it ends only once the session is unmounted.
  ReadinessNotice readiness(mountPoint);

  bool clean = true;
  std::mutex loopMutex;
  std::condition_variable loopEnded;
  bool loopReturned = false;  // guarded by loopMutex
  pthread_t loopThread = ::pthread_self();
  std::thread wayOut([&] {
    bool signalled = signals->wait();
    notifyStopping();
    clean = windDown(*poller, loader, contents, pins, downloads, bound, notifier, sinkForContents);
    notifierForEvictions = nullptr;
    if (!signalled) return;  // the loop ended on its own: unmounted from outside
    fuse_session_exit(session.get());
    // Until the loop has returned: a nudge that comes just before the loop's thread starts to
    // wait is lost, so nudge again.
    std::unique_lock lock(loopMutex);
    while (!loopReturned) {
      StopSignals::nudge(loopThread);
      loopEnded.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  std::unique_ptr<fuse_loop_config, LoopConfigDeleter> config(fuse_loop_cfg_create());
  fuse_loop_cfg_set_clone_fd(config.get(), 0);
  fuse_loop_cfg_set_max_threads(config.get(), kMaxWorkerThreads);
  int result = fuse_session_loop_mt(session.get(), config.get());
  {
    std::lock_guard lock(loopMutex);
    loopReturned = true;
  }
  loopEnded.notify_all();
  signals->wake();
  wayOut.join();
  fileSystem.readsInFlight().onReleased(nullptr);  // the notifier goes first
  if (!clean) {
    // A daemon that accepted and never answered: its requests cannot be waited for.
    mountLog().error("a request still waits on the daemon; leaving without it");
    fuse_session_unmount(session.get());
    report(json::object{{"unmounted", mountPoint.string()}});
    std::fflush(nullptr);
    std::_Exit(0);
  }
  poller.reset();
  fuse_session_unmount(session.get());
  signals.reset();
  mountLog().info("unmounted {}", mountPoint.string());
  report(json::object{{"unmounted", mountPoint.string()}});
  // A negative result is a failure of the session itself; a signal or an unmount is the way out.
  return result < 0 ? 1 : 0;
}

}  // namespace NorvaneFiles::mount
