/*
 * Runs a loop that polls, publishes the outcome under mutex_, then sleeps until the period ends, a
 * question arrives or a stop is asked. The poll itself talks to the extension without the mutex,
 * working on anchor_ and the failure flags; other threads read copies such as shownAnchor_.
 * Without an anchor a poll takes a new one and drops kept contents; with one it applies batches of
 * changes and moves the anchor after each.
 */
#include "mount/change_poller.h"

#include <algorithm>
#include <iterator>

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

// Waits without limit, so a poll that does not return holds up destruction.
ChangePoller::~ChangePoller() { stop(); }

bool ChangePoller::stop(std::chrono::milliseconds limit) {
  std::vector<Question> unanswered;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (thread_.joinable()) {
      // wait_for adds its limit to the current time, which milliseconds::max would overflow, so
      // that value takes the plain wait; the comma makes its result true.
      bool ended = limit == std::chrono::milliseconds::max()
                       ? (wake_.wait(lock, [&] { return ended_; }), true)
                       : wake_.wait_for(lock, limit, [&] { return ended_; });
      // stopping_ stays set and the questions stay queued, so a later stop can finish the work.
      if (!ended) return false;
    }
    // No question can join after this, since stopping_ was set under the same mutex. Swapping them
    // out lets their callbacks run without it.
    unanswered.swap(questions_);
  }
  if (thread_.joinable()) thread_.join();
  for (Question& question : unanswered) question.done(false);
  return true;
}

void ChangePoller::afterFreshChanges(std::function<void(bool applied)> done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // The poll under way may have asked already, so it does not count. With 4 polls started, the
      // question is marked 5: poll 4 leaves it and poll 5 answers it.
      questions_.push_back({pollsStarted_ + 1, std::move(done)});
      wake_.notify_all();
      return;
    }
  }
  // Answered on the caller's own thread, before this returns, with the mutex released.
  done(false);
}

void ChangePoller::start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] { run(period); });
}

void ChangePoller::waitForFirstAnchor() {
  std::unique_lock lock(mutex_);
  // A stop also ends the wait, so that a caller is not left hanging when no first poll completes.
  wake_.wait(lock, [&] { return firstAsked_ || stopping_; });
}

bool ChangePoller::hasAnchor() const {
  std::lock_guard lock(mutex_);
  return anchored_;
}

bool ChangePoller::answering() const {
  std::lock_guard lock(mutex_);
  return answering_;
}

std::optional<NSFileProviderSyncAnchor> ChangePoller::anchor() const {
  std::lock_guard lock(mutex_);
  return shownAnchor_;
}

std::optional<std::chrono::system_clock::time_point> ChangePoller::lastAnswer() const {
  std::lock_guard lock(mutex_);
  return lastAnswer_;
}

void ChangePoller::run(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    poll();
    lock.lock();
    // A question that came during the poll makes the condition true at once, so the next poll
    // starts without waiting out the period.
    wake_.wait_for(lock, period, [&] { return stopping_ || !questions_.empty(); });
  }
  ended_ = true;
  wake_.notify_all();
}

bool ChangePoller::poll() {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    // Numbered before anything is asked, so that a question arriving from here on belongs to a
    // later poll.
    number = ++pollsStarted_;
  }
  // Stored anchors are tried once per poller. After an expiry that left no anchor, the next poll
  // asks for a current one and does not go back to the stored one.
  if (!anchor_ && !resumeTried_) {
    resumeTried_ = true;
    // The changes since the last run come first.
    anchor_ = state_.storedAnchor();
    if (!anchor_ && contents_) anchor_ = contents_->storedAnchor();
  }
  bool learnt = anchor_ ? followChanges() : takeAnchor();
  std::vector<Question> answered;
  {
    std::lock_guard lock(mutex_);
    anchored_ = anchor_.has_value();
    answering_ = learnt;
    shownAnchor_ = anchor_;
    if (learnt) lastAnswer_ = std::chrono::system_clock::now();
    if (!firstAsked_) {
      firstAsked_ = true;
      wake_.notify_all();
    }
    // Questions for later polls move to the front and stay; the rest are answered. When poll 5
    // ends, a question marked 6 stays and one marked 5 goes.
    auto unanswered = std::partition(questions_.begin(), questions_.end(),
                                     [&](const Question& q) { return q.poll > number; });
    std::move(unanswered, questions_.end(), std::back_inserter(answered));
    questions_.erase(unanswered, questions_.end());
  }
  // Called without the mutex, so that a callback can ask afterFreshChanges again without deadlock.
  for (Question& question : answered) question.done(learnt);
  if (learnt && answered_) answered_();
  return learnt;
}

std::optional<NSFileProviderSyncAnchor> ChangePoller::currentAnchor() {
  std::optional<NSFileProviderSyncAnchor> anchor;
  auto enumerator = extension_.enumeratorForContainerItemIdentifier(
      NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
  // The handler writes to a local by reference, so this relies on it running before the call
  // returns.
  enumerator->currentSyncAnchorWithCompletionHandler(
      [&anchor](std::optional<NSFileProviderSyncAnchor> current) { anchor = std::move(current); });
  return anchor;
}

bool ChangePoller::takeAnchor() {
  anchor_ = currentAnchor();
  // False on the first call alone. If that call finds an anchor, no expiry is posted; if it fails,
  // the retry that succeeds expires the listings and tells the listener.
  bool late = askedOnce_;
  askedOnce_ = true;
  if (!anchor_) return failed("no sync anchor");
  // Whatever was kept may predate changes that can no longer be asked for.
  if (contents_) contents_->dropAll();
  // Listings made before there was an anchor may predate it: list them again.
  if (late) notifier_.post(state_.expire());
  anchorKept();
  if (late) listener_(0, 0, true);
  recovered();
  return true;
}

bool ChangePoller::followChanges() {
  for (int round = 0; round < kMoreComingRounds; ++round) {
    auto enumerator = extension_.enumeratorForContainerItemIdentifier(
        NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
    auto observer = std::make_shared<CollectingObserver>();
    // anchor_ is set in every round: poll checks it before the first, and a round goes on only
    // after storing the observer's.
    enumerator->enumerateChangesForObserver(observer, *anchor_);
    if (observer->error) {
      const NSError& error = *observer->error;
      if (error.domain == NSFileProviderErrorDomain &&
          error.code == NSFileProviderErrorSyncAnchorExpired) {
        mountLog().info("the sync anchor expired: every folder will be listed again");
        // The new anchor first, so that every listing made after the drop is newer than it.
        anchor_ = currentAnchor();
        if (contents_) contents_->dropAll();
        notifier_.post(state_.expire());
        if (anchor_) anchorKept();
        listener_(0, 0, true);
        // The listings are dropped by now, and the empty anchor_ sends the next poll to
        // takeAnchor.
        if (!anchor_) return failed("no sync anchor");
        return true;
      }
      return failed(error.domain + " " + std::to_string(error.code));
    }
    if (!observer->anchor) return failed("no answer");
    contentsChanged(observer->items, observer->deleted);
    notifier_.post(state_.apply(observer->items, observer->deleted));
    // Moved only once the batch is applied, so a failure in a later round leaves the anchor at the
    // last batch taken in and the next poll asks from there.
    anchor_ = std::move(observer->anchor);
    anchorKept();
    // An empty batch still moves the anchor, but is not reported.
    if (!observer->items.empty() || !observer->deleted.empty()) {
      listener_(observer->items.size(), observer->deleted.size(), false);
    }
    recovered();
    if (!observer->moreComing) return true;
  }
  // The rounds ran out with more to come; the next poll continues from the anchor already kept.
  return true;
}

bool ChangePoller::failed(const std::string& why) {
  // Three failed polls in a row log one error; recovered clears the flag, so a new outage is
  // logged again.
  if (!failing_) {
    failing_ = true;
    mountLog().error("changes unavailable ({}): showing what is known until they are back", why);
  }
  // Lets callers log and report the failure in a single return.
  return false;
}

void ChangePoller::contentsChanged(const std::vector<ItemPointer>& updated,
                                   const std::vector<NSFileProviderItemIdentifier>& deleted) {
  if (!contents_) return;
  if (!updated.empty() || !deleted.empty()) contents_->drop(updated, deleted);
}

void ChangePoller::anchorKept() {
  if (contents_) {
    try {
      // Only the recording can fail here: anchor_ has already moved, and polling goes on from it.
      contents_->currentAt(*anchor_);
    } catch (const std::exception& error) {
      mountLog().error("cannot record the cache's sync anchor: {}", error.what());
      return;  // the tree's anchor must not pass the contents'
    }
  }
  state_.currentAt(*anchor_);
}

void ChangePoller::recovered() {
  if (!failing_) return;
  failing_ = false;
  mountLog().info("changes available again");
}

}  // namespace NorvaneFiles::mount
