// Follows the tree's changes: takes the current sync anchor when it starts, then every period
// asks for the changes since the anchor it keeps, applies them to the mount state and posts the
// kernel's notifications. An expired anchor drops every listing, as the service does. A failed
// poll keeps what is shown and tries again at the next tick; an outage is logged once.
//
// The cached contents of what changed are dropped before the kernel is told to drop its pages,
// so that a read arriving in between cannot put the old bytes back into the page cache.
// A caller that must know the changes up to now (the content cache, before it joins new bytes
// to older ones) asks for a poll that starts after its question: it runs at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mount/content_currency.h"
#include "mount/mount_state.h"
#include "mount/notifier.h"
#include "platform/file_provider_extension.h"

namespace NorvaneFiles::mount {

class ChangePoller final : public FreshChanges {
 public:
  // Told, on the polling thread, of each change set applied (items updated, items deleted) and
  // of each expiry (both counts zero, `expired` true).
  using Listener = std::function<void(std::size_t updated, std::size_t deleted, bool expired)>;

  // Every argument must outlive the poller. The first anchor is the one the state's stored tree
  // is current at, else the one the contents are current at, when there is one: the changes
  // since then are applied first. Each anchor kept is recorded by the contents, then by the
  // state, so that the tree's is never newer than the contents'.
  ChangePoller(
      NSFileProviderReplicatedExtension& extension, MountState& state, Notifier& notifier,
      Listener listener = [](std::size_t, std::size_t, bool) {},
      ContentCurrency* contents = nullptr);
  // stop().
  ~ChangePoller() override;
  ChangePoller(const ChangePoller&) = delete;
  ChangePoller& operator=(const ChangePoller&) = delete;

  // Told, on the polling thread, after each poll that learnt what it asked for. Set before start.
  void onAnswered(std::function<void()> answered) { answered_ = std::move(answered); }
  // Takes the first anchor and polls every `period` on a thread of its own.
  void start(std::chrono::milliseconds period);
  // Ends the thread, if started, waiting at most `limit` for a poll under way (a daemon that
  // never answers keeps it); every question still waiting for a poll is answered false. False
  // when the thread still runs: the poller must then not be destroyed.
  bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Returns once the first anchor has been asked for (whatever came of it).
  void waitForFirstAnchor();

  // One tick: the first anchor if there is none yet, else the changes since the anchor. Answers
  // the questions asked before it started. True when it learnt what it asked for.
  bool poll();
  bool hasAnchor() const;
  // Whether the last poll learnt what it asked for: the daemon answers.
  bool answering() const;
  // The anchor kept now, and when a poll last learnt what it asked for (system clock); for the
  // mount's status.
  std::optional<NSFileProviderSyncAnchor> anchor() const;
  std::optional<std::chrono::system_clock::time_point> lastAnswer() const;

  void afterFreshChanges(std::function<void(bool applied)> done) override;

 private:
  void run(std::chrono::milliseconds period);
  std::optional<NSFileProviderSyncAnchor> currentAnchor();
  bool takeAnchor();
  bool followChanges();
  bool failed(const std::string& why);
  // The contents drop what changed.
  void contentsChanged(const std::vector<ItemPointer>& updated,
                       const std::vector<NSFileProviderItemIdentifier>& deleted);
  // Tells the contents, then the state, that they are current at the anchor kept now.
  void anchorKept();
  void recovered();

  NSFileProviderReplicatedExtension& extension_;
  MountState& state_;
  Notifier& notifier_;
  Listener listener_;
  std::function<void()> answered_;
  ContentCurrency* contents_;
  bool resumeTried_ = false;
  std::optional<NSFileProviderSyncAnchor> anchor_;  // only the polling thread changes it
  bool askedOnce_ = false;
  bool failing_ = false;

  struct Question {
    std::uint64_t poll;  // the number of the first poll that answers it
    std::function<void(bool)> done;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool firstAsked_ = false;  // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  bool ended_ = false;       // the thread's loop returned; guarded by mutex_
  bool anchored_ = false;    // guarded by mutex_
  bool answering_ = false;   // guarded by mutex_
  std::optional<NSFileProviderSyncAnchor> shownAnchor_;              // guarded by mutex_
  std::optional<std::chrono::system_clock::time_point> lastAnswer_;  // guarded by mutex_
  std::uint64_t pollsStarted_ = 0;                                   // guarded by mutex_
  std::vector<Question> questions_;                                  // guarded by mutex_
  std::thread thread_;
};

}  // namespace NorvaneFiles::mount
