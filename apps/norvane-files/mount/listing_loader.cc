/*
 * Answers requests for a folder's listing from the mount state when it can, and otherwise from one
 * background load per folder that all its waiting requests share. withListing() queues the
 * request, load() runs on a worker, obtain() chooses between the store and the extension, and
 * load() then calls the waiters back. mutex_ guards the queues, the wait ids and the count of
 * running loads, and is released before a callback is called. A wait id must come from newWaitId()
 * before withListing() uses it, so that an interrupt arriving in between is remembered.
 */
#include "mount/listing_loader.h"

#include <algorithm>
#include <cerrno>

#include "mount/collecting_observer.h"
#include "mount/errno_for.h"
#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// Loads of different folders at once.
constexpr int kLoadWorkers = 8;
// A load across which the sync anchor expired is made again, this many times at most.
constexpr int kLoadTries = 4;

// Ends a load begun with MountState::beginLoad on every way out.
class LoadScope {
 public:
  explicit LoadScope(MountState& state) : state_(state), since_(state.beginLoad()) {}
  ~LoadScope() { state_.endLoad(since_); }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;
  std::uint64_t since() const { return since_; }

 private:
  MountState& state_;
  std::uint64_t since_;
};

}  // namespace

ListingLoader::ListingLoader(NSFileProviderReplicatedExtension& extension, MountState& state,
                             std::function<void()> beforeLoad, std::function<bool()> daemonAnswers)
    : extension_(extension),
      state_(state),
      beforeLoad_(std::move(beforeLoad)),
      daemonAnswers_(std::move(daemonAnswers)),
      workers_(kLoadWorkers) {}

ListingLoader::~ListingLoader() {
  // Loads use this object's members, so destruction waits until the last one has counted itself
  // out.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

std::uint64_t ListingLoader::newWaitId() {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextWaitId_++;
  notStarted_.insert(id);
  return id;
}

void ListingLoader::withListing(Inode folder, Done done, std::uint64_t waitId) {
  bool interrupted;
  {
    std::lock_guard lock(mutex_);
    notStarted_.erase(waitId);
    interrupted = interruptedEarly_.erase(waitId) > 0;
  }
  if (interrupted) return done(nullptr, EINTR);
  if (auto listing = state_.listing(folder)) {
    // A stale listing is shown until the daemon can list the folder again.
    if (!state_.storedStale(folder).value_or(false) || !daemonAnswers_()) {
      return done(std::move(listing), 0);
    }
  }
  {
    std::lock_guard lock(mutex_);
    auto [waiters, first] = waiting_.try_emplace(folder);
    waiters->second.push_back({waitId, std::move(done)});
    if (!first) return;  // a load is under way: this request waits for it
    // Counted under the same lock that queues the waiter, before the worker starts, so waitIdle()
    // cannot see zero while a request is waiting for its load.
    ++running_;
  }
  workers_.async([this, folder] { load(folder); });
}

void ListingLoader::interrupt(std::uint64_t waitId) {
  Done done;
  {
    std::lock_guard lock(mutex_);
    // The request has not reached withListing() yet, so there is no callback to call; the id is
    // kept and withListing() answers EINTR when it finds it.
    if (notStarted_.contains(waitId)) {
      interruptedEarly_.insert(waitId);
      return;
    }
    for (auto& [folder, waiters] : waiting_) {
      auto found = std::find_if(waiters.begin(), waiters.end(),
                                [&](const Waiter& waiter) { return waiter.id == waitId; });
      if (found == waiters.end()) continue;
      done = std::move(found->done);
      // Only the waiter goes. The folder's entry stays even when its list is now empty, because
      // load() looks it up without a check and the load still runs to its end.
      waiters.erase(found);
      break;
    }
  }
  // Empty when no waiter had this id, as when load() has already taken it; the request then gets
  // its answer from there alone.
  if (done) done(nullptr, EINTR);
}

bool ListingLoader::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void ListingLoader::load(Inode folder) {
  // EIO stands if obtain() throws, so the waiters are answered in that case too.
  std::pair<std::shared_ptr<const Listing>, int> result{nullptr, EIO};
  try {
    result = obtain(folder);
  } catch (const std::exception& error) {
    mountLog().error("listing folder {} failed: {}", folder, error.what());
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    auto found = waiting_.find(folder);
    waiters = std::move(found->second);
    waiting_.erase(found);
  }
  // Requests that came after the take find the listing kept, or start a load of their own.
  for (Waiter& waiter : waiters) waiter.done(result.first, result.second);
  std::lock_guard lock(mutex_);
  // Lowered after the callbacks, so an idle loader has no replies left to make. Notifying under
  // the lock keeps the destructor from finishing while idle_ is still in use.
  if (--running_ == 0) idle_.notify_all();
}

std::pair<std::shared_ptr<const Listing>, int> ListingLoader::obtain(Inode folder) {
  // Three cases: no value means the store has nothing to offer, false a current listing, true a
  // stale one. A stale one is taken first only while the daemon does not answer.
  std::optional<bool> stale = state_.storedStale(folder);
  if (stale && (!*stale || !daemonAnswers_())) {
    if (auto listing = fromStore(folder)) return {listing, 0};
  }
  beforeLoad_();
  auto result = enumerate(folder);
  // ENOENT and ENOTDIR are answers about the folder itself, so a stale listing must not hide them.
  if (result.first || !stale || result.second == ENOENT || result.second == ENOTDIR) {
    return result;
  }
  // The daemon could not list it: what the store shows, stale as it is.
  if (auto listing = state_.listing(folder)) return {listing, 0};
  if (auto listing = fromStore(folder)) return {listing, 0};
  return result;
}

std::shared_ptr<const Listing> ListingLoader::fromStore(Inode folder) {
  // Begun before the store is read, so that the load's start, handed to install(), lies before the
  // items were taken.
  LoadScope load(state_);
  auto items = state_.storedListing(folder);
  if (!items) return nullptr;
  std::size_t count = items->size();
  auto listing = state_.install(folder, std::move(*items), load.since(), true);
  if (listing) mountLog().debug("took folder {} from the store: {} items", folder, count);
  return listing;
}

std::pair<std::shared_ptr<const Listing>, int> ListingLoader::enumerate(Inode folder) {
  auto identifier = state_.identifierOf(folder);
  if (!identifier) return {nullptr, ENOENT};
  for (int attempt = 1; attempt <= kLoadTries; ++attempt) {
    // Made anew for each attempt, so a retry is judged from its own start and not from the one
    // that failed.
    LoadScope load(state_);
    auto enumerator =
        extension_.enumeratorForContainerItemIdentifier(*identifier, NSFileProviderRequest{});
    auto observer = std::make_shared<CollectingObserver>();
    enumerator->enumerateItemsForObserver(observer, NSFileProviderPage{});
    if (observer->error) {
      return {nullptr, errnoFor(*observer->error, "listing " + identifier->rawValue())};
    }
    // The observer is read as soon as the call returns, so an enumeration that has not finished by
    // then counts as failed.
    if (!observer->finished) return {nullptr, EIO};
    std::size_t count = observer->items.size();
    // Null leads to another attempt: three nulls and then a listing succeed, four nulls give EIO.
    // Errors from the enumerator are returned at once, without a retry.
    if (auto listing = state_.install(folder, std::move(observer->items), load.since())) {
      mountLog().info("listed {}: {} items", identifier->rawValue(), count);
      return {listing, 0};
    }
  }
  mountLog().error("listing {} failed: the sync anchor kept expiring", identifier->rawValue());
  return {nullptr, EIO};
}

}  // namespace NorvaneFiles::mount
