// A content source for the content cache's tests: each fetch is recorded and waits until the
// test delivers it (a staging file written with the pattern bytes of the range), fails it, or the
// cache cancels it (the fetch then ends with EINTR on the cancelling thread, as the extension's
// does).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "mount/content_source.h"

namespace NorvaneFiles::testing {

class ScriptedContentSource final : public mount::ContentSource {
 public:
  struct Call {
    std::string item;
    mount::ByteRange wanted;  // {0, 0} for a whole fetch
    bool whole = false;
    std::int64_t alignment = 0;
  };

  // Staging files go to `staging`; items are `size` bytes of the pattern unless set otherwise.
  explicit ScriptedContentSource(std::filesystem::path staging) : staging_(std::move(staging)) {}
  // Waits for the deliveries under way.
  ~ScriptedContentSource() override { waitForDeliveries(); }

  std::shared_ptr<mount::FetchHandle> fetchWhole(const NSFileProviderItemIdentifier& item,
                                                 Done done) override;
  std::shared_ptr<mount::FetchHandle> fetchRange(const NSFileProviderItemIdentifier& item,
                                                 mount::ByteRange wanted, std::int64_t alignment,
                                                 Done done) override;

  // From now on every fetch is delivered as soon as it starts, from a queue thread, for an item
  // of `size` bytes (unless it ended first).
  void deliverEveryFetch(std::int64_t size);
  // Waits until no delivery of deliverEveryFetch is under way.
  void waitForDeliveries();
  // From now on deliveries hold the bytes of that version of the items (patterned's).
  void setVersion(char version);
  // From now on a cancelled fetch is only marked so: it still ends when the test delivers or
  // fails it, as one whose bytes the daemon had sent before the cancellation landed.
  void ignoreCancels();

  std::vector<Call> calls() const;
  // Waits until `count` fetches were started; fails the test after 30 seconds without them.
  void waitForCalls(std::size_t count);
  bool cancelled(std::size_t call) const;
  // Whether call `call` has ended (delivered, failed or cancelled).
  bool ended(std::size_t call) const;

  // Ends fetch `call` with the bytes of `range` (the wanted range widened to the alignment and
  // clipped to `size` when not given) of an item of `size` bytes.
  void deliver(std::size_t call, std::int64_t size,
               std::optional<mount::ByteRange> range = std::nullopt);
  void fail(std::size_t call, int error);

 private:
  class Handle;
  struct Pending {
    Call call;
    Done done;
    bool cancelled = false;
    bool ended = false;
  };
  std::shared_ptr<mount::FetchHandle> add(Call call, Done done);
  // Takes the fetch's completion, once; null when it has ended already.
  Done takeDone(std::size_t call);

  const std::filesystem::path staging_;
  mutable std::mutex mutex_;
  std::condition_variable called_;
  std::vector<Pending> pending_;          // guarded by mutex_
  int staged_ = 0;                        // guarded by mutex_
  std::optional<std::int64_t> autoSize_;  // guarded by mutex_
  int delivering_ = 0;                    // guarded by mutex_
  char version_ = 0;                      // guarded by mutex_
  bool cancelsIgnored_ = false;           // guarded by mutex_
};

}  // namespace NorvaneFiles::testing
