#include "mount/change_poller.h"

#include "mount/collecting_observer.h"
#include "mount/mount_log.h"

namespace NorvaneFiles::mount {
namespace {

// A poll whose answer says more is coming asks again at once, up to this many times.
constexpr int kMoreComingRounds = 16;

}  // namespace

ChangePoller::ChangePoller(NSFileProviderReplicatedExtension& extension, MountState& state,
                           Notifier& notifier, Listener listener, ContentCurrency* contents)
    : extension_(extension),
      state_(state),
      notifier_(notifier),
      listener_(std::move(listener)),
      contents_(contents) {}

ChangePoller::~ChangePoller() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChangePoller::start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] { run(period); });
}

void ChangePoller::waitForFirstAnchor() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return firstAsked_ || stopping_; });
}

bool ChangePoller::hasAnchor() const {
  std::lock_guard lock(mutex_);
  return anchored_;
}

void ChangePoller::run(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    poll();
    lock.lock();
    wake_.wait_for(lock, period, [&] { return stopping_; });
  }
}

void ChangePoller::poll() {
  if (!anchor_ && !resumeTried_ && contents_) {
    resumeTried_ = true;
    anchor_ = contents_->storedAnchor();  // the changes since the last run come first
  }
  if (anchor_) {
    followChanges();
  } else {
    takeAnchor();
  }
  std::lock_guard lock(mutex_);
  anchored_ = anchor_.has_value();
  if (!firstAsked_) {
    firstAsked_ = true;
    wake_.notify_all();
  }
}

std::optional<NSFileProviderSyncAnchor> ChangePoller::currentAnchor() {
  std::optional<NSFileProviderSyncAnchor> anchor;
  auto enumerator = extension_.enumeratorForContainerItemIdentifier(
      NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
  enumerator->currentSyncAnchorWithCompletionHandler(
      [&anchor](std::optional<NSFileProviderSyncAnchor> current) { anchor = std::move(current); });
  return anchor;
}

void ChangePoller::takeAnchor() {
  anchor_ = currentAnchor();
  bool late = askedOnce_;
  askedOnce_ = true;
  if (!anchor_) return failed("no sync anchor");
  contentsUnknown();
  // Listings made before there was an anchor may predate it: list them again.
  if (late) {
    notifier_.post(state_.expire());
    listener_(0, 0, true);
  }
  recovered();
}

void ChangePoller::followChanges() {
  for (int round = 0; round < kMoreComingRounds; ++round) {
    auto enumerator = extension_.enumeratorForContainerItemIdentifier(
        NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
    auto observer = std::make_shared<CollectingObserver>();
    enumerator->enumerateChangesForObserver(observer, *anchor_);
    if (observer->error) {
      const NSError& error = *observer->error;
      if (error.domain == NSFileProviderErrorDomain &&
          error.code == NSFileProviderErrorSyncAnchorExpired) {
        mountLog().info("the sync anchor expired: every folder will be listed again");
        // The new anchor first, so that every listing made after the drop is newer than it.
        anchor_ = currentAnchor();
        notifier_.post(state_.expire());
        if (anchor_) contentsUnknown();
        listener_(0, 0, true);
        if (!anchor_) failed("no sync anchor");
        return;
      }
      return failed(error.domain + " " + std::to_string(error.code));
    }
    if (!observer->anchor) return failed("no answer");
    notifier_.post(state_.apply(observer->items, observer->deleted));
    anchor_ = std::move(observer->anchor);
    contentsChanged(observer->items, observer->deleted);
    if (!observer->items.empty() || !observer->deleted.empty()) {
      listener_(observer->items.size(), observer->deleted.size(), false);
    }
    recovered();
    if (!observer->moreComing) return;
  }
}

void ChangePoller::failed(const std::string& why) {
  if (failing_) return;
  failing_ = true;
  mountLog().error("changes unavailable ({}): showing what is known until they are back", why);
}

void ChangePoller::contentsChanged(const std::vector<ItemPointer>& updated,
                                   const std::vector<NSFileProviderItemIdentifier>& deleted) {
  if (!contents_) return;
  std::vector<NSFileProviderItemIdentifier> changed = deleted;
  for (const ItemPointer& item : updated) changed.push_back(item->itemIdentifier());
  if (!changed.empty()) contents_->drop(changed);
  contentsCurrent();
}

void ChangePoller::contentsUnknown() {
  if (!contents_) return;
  // Whatever was kept may predate changes that can no longer be asked for.
  contents_->dropAll();
  contentsCurrent();
}

void ChangePoller::contentsCurrent() {
  try {
    contents_->currentAt(*anchor_);
  } catch (const std::exception& error) {
    mountLog().error("cannot record the cache's sync anchor: {}", error.what());
  }
}

void ChangePoller::recovered() {
  if (!failing_) return;
  failing_ = false;
  mountLog().info("changes available again");
}

}  // namespace NorvaneFiles::mount
