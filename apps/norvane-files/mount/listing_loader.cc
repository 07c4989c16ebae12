#include "mount/listing_loader.h"

#include <cerrno>

#include "mount/collecting_observer.h"
#include "mount/errno_for.h"
#include "mount/mount_log.h"
#include "platform/global_queue.h"

namespace NorvaneFiles::mount {
namespace {

// A listing that keeps missing the changes applied while it loads is kept anyway after this
// many tries; the next change poll brings it up to date.
constexpr int kLoadTries = 4;

}  // namespace

ListingLoader::ListingLoader(NSFileProviderReplicatedExtension& extension, MountState& state,
                             std::function<void()> beforeLoad)
    : extension_(extension), state_(state), beforeLoad_(std::move(beforeLoad)) {}

ListingLoader::~ListingLoader() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void ListingLoader::withListing(Inode folder, Done done) {
  if (auto listing = state_.listing(folder)) return done(std::move(listing), 0);
  {
    std::lock_guard lock(mutex_);
    auto [waiters, first] = waiting_.try_emplace(folder);
    waiters->second.push_back(std::move(done));
    if (!first) return;  // a load is under way: this request waits for it
    ++running_;
  }
  GlobalQueue::async([this, folder] { load(folder); });
}

bool ListingLoader::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void ListingLoader::load(Inode folder) {
  std::pair<std::shared_ptr<const Listing>, int> result{nullptr, EIO};
  try {
    beforeLoad_();
    result = enumerate(folder);
  } catch (const std::exception& error) {
    mountLog().error("listing folder {} failed: {}", folder, error.what());
  }
  std::vector<Done> waiters;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(folder);
    waiters = std::move(found->second);
    waiting_.erase(found);
  }
  // Requests that came after the take find the listing kept, or start a load of their own.
  for (Done& done : waiters) done(result.first, result.second);
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

std::pair<std::shared_ptr<const Listing>, int> ListingLoader::enumerate(Inode folder) {
  auto identifier = state_.identifierOf(folder);
  if (!identifier) return {nullptr, ENOENT};
  for (int attempt = 1;; ++attempt) {
    std::uint64_t since = state_.epoch();
    auto enumerator =
        extension_.enumeratorForContainerItemIdentifier(*identifier, NSFileProviderRequest{});
    auto observer = std::make_shared<CollectingObserver>();
    enumerator->enumerateItemsForObserver(observer, NSFileProviderPage{});
    if (observer->error) {
      return {nullptr, errnoFor(*observer->error, "listing " + identifier->rawValue())};
    }
    if (!observer->finished) return {nullptr, EIO};
    if (attempt == kLoadTries) since = state_.epoch();
    std::size_t count = observer->items.size();
    if (auto listing = state_.install(folder, std::move(observer->items), since)) {
      mountLog().info("listed {}: {} items", identifier->rawValue(), count);
      return {listing, 0};
    }
  }
}

}  // namespace NorvaneFiles::mount
