/*
 * Keeps a log of fetches and ends each one by running its completion, whether that comes from a
 * test's deliver or fail, a cancel, or an automatic delivery on the global queue. A fetch is known
 * by its index in pending_, and entries stay there after they end, so indices remain valid.
 * Competing endings all go through takeDone, which hands the completion to the first and null to
 * the rest. Completions run with mutex_ released, so one may call back into the source.
 */
#include "support/scripted_content_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "platform/global_queue.h"
#include "support/patterned.h"

namespace NorvaneFiles::testing {

// Holds the source by plain reference, so cancel must not be called once the source is gone.
class ScriptedContentSource::Handle final : public mount::FetchHandle {
 public:
  Handle(ScriptedContentSource& source, std::size_t call) : source_(source), call_(call) {}
  void cancel() override {
    {
      // The lock ends with this block because takeDone locks the same non-recursive mutex.
      std::lock_guard lock(source_.mutex_);
      source_.pending_[call_].cancelled = true;
      if (source_.cancelsIgnored_) return;
    }
    // A fetch that has already ended yields null here, so a late cancel leaves only the mark.
    if (Done done = source_.takeDone(call_)) done(mount::Delivery{std::nullopt, {}, {}, EINTR});
  }

 private:
  ScriptedContentSource& source_;
  std::size_t call_;
};

std::shared_ptr<mount::FetchHandle> ScriptedContentSource::add(Call call, Done done) {
  std::lock_guard lock(mutex_);
  pending_.push_back(Pending{std::move(call), std::move(done)});
  called_.notify_all();
  std::size_t index = pending_.size() - 1;
  if (autoSize_) {
    // Counted under the lock before the work is queued, so waitForDeliveries cannot see zero while
    // this delivery has yet to run.
    ++delivering_;
    GlobalQueue::async([this, index, size = *autoSize_] {
      bool ended;
      {
        std::lock_guard lock(mutex_);
        ended = pending_.at(index).ended;  // cancelled first
      }
      // A cancel can still land after this check; deliver then gets no completion and removes its
      // file.
      if (!ended) deliver(index, size);
      std::lock_guard lock(mutex_);
      // This is the task's last use of the object: a waiting destructor may proceed once the lock
      // is released.
      if (--delivering_ == 0) called_.notify_all();
    });
  }
  return std::make_shared<Handle>(*this, index);
}

void ScriptedContentSource::waitForDeliveries() {
  std::unique_lock lock(mutex_);
  called_.wait(lock, [&] { return delivering_ == 0; });
}

void ScriptedContentSource::setVersion(char version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

void ScriptedContentSource::ignoreCancels() {
  std::lock_guard lock(mutex_);
  cancelsIgnored_ = true;
}

void ScriptedContentSource::deliverEveryFetch(std::int64_t size) {
  std::lock_guard lock(mutex_);
  autoSize_ = size;
}

std::shared_ptr<mount::FetchHandle> ScriptedContentSource::fetchWhole(
    const NSFileProviderItemIdentifier& item, Done done) {
  return add(Call{item.rawValue(), {}, true, 0}, std::move(done));
}

std::shared_ptr<mount::FetchHandle> ScriptedContentSource::fetchRange(
    const NSFileProviderItemIdentifier& item, mount::ByteRange wanted, std::int64_t alignment,
    Done done) {
  return add(Call{item.rawValue(), wanted, false, alignment}, std::move(done));
}

std::vector<ScriptedContentSource::Call> ScriptedContentSource::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<Call> calls;
  for (const Pending& pending : pending_) calls.push_back(pending.call);
  return calls;
}

void ScriptedContentSource::waitForCalls(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Bounded, so that a fetch that never comes fails the test instead of hanging it.
  if (!called_.wait_for(lock, std::chrono::seconds(30), [&] { return pending_.size() >= count; })) {
    ADD_FAILURE() << "only " << pending_.size() << " fetches started, not " << count;
  }
}

bool ScriptedContentSource::cancelled(std::size_t call) const {
  std::lock_guard lock(mutex_);
  return pending_.at(call).cancelled;
}

bool ScriptedContentSource::ended(std::size_t call) const {
  std::lock_guard lock(mutex_);
  return pending_.at(call).ended;
}

ScriptedContentSource::Done ScriptedContentSource::takeDone(std::size_t call) {
  std::lock_guard lock(mutex_);
  Pending& pending = pending_.at(call);
  if (pending.ended) return nullptr;
  pending.ended = true;
  return std::move(pending.done);
}

void ScriptedContentSource::deliver(std::size_t call, std::int64_t size,
                                    std::optional<mount::ByteRange> range) {
  Call asked = calls().at(call);
  if (!range) {
    if (asked.whole) {
      range = mount::ByteRange{0, size};
    } else {
      std::int64_t a = asked.alignment;
      // The start rounds down and the end rounds up to a multiple of the alignment, which must not
      // be zero. With a = 4096, wanted 5000 to 9000 and size 10000, the range is 4096 to 10000, as
      // 12288 is clipped to the size.
      range = mount::ByteRange{asked.wanted.start / a * a,
                               std::min(size, (asked.wanted.end + a - 1) / a * a)};
    }
  }
  std::filesystem::path file;
  char version;
  {
    std::lock_guard lock(mutex_);
    // The counter gives each delivery a file of its own, even when several run at once.
    file = staging_ / ("staged-" + std::to_string(++staged_));
    version = version_;
  }
  {
    // The bytes at their own offsets, the rest of the file a hole.
    std::ofstream out(file, std::ios::binary);
    out.seekp(range->start);
    out << patterned(static_cast<std::size_t>(range->length()),
                     static_cast<std::size_t>(range->start), version);
    ASSERT_TRUE(out.good());
  }
  // Taken only after the file is complete, so a cancel during the writing can still win.
  Done done = takeDone(call);
  if (!done) {
    std::filesystem::remove(file);
    bool automatic;
    {
      std::lock_guard lock(mutex_);
      automatic = autoSize_.has_value();
    }
    ASSERT_TRUE(automatic) << "fetch " << call << " had ended";
    return;  // cancelled while it was being written
  }
  done(mount::Delivery{file, *range, size, 0});
}

void ScriptedContentSource::fail(std::size_t call, int error) {
  Done done = takeDone(call);
  ASSERT_TRUE(done) << "fetch " << call << " had ended";
  done(mount::Delivery{std::nullopt, {}, {}, error});
}

}  // namespace NorvaneFiles::testing
