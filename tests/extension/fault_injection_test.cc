// Fault injection: the scripted daemon misbehaves in every way a real one can (answers cut
// anywhere, connections closed mid-stream, floods of progress answers, a 100 MB line, silence
// until the user cancels, answers after the cancel). Whatever it does, every completion handler
// is called exactly once, and thousands of requests leave no descriptor, thread or stray file.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <utility>

#include "extension/extension.h"
#include "platform/global_queue.h"
#include "support/folder_entries.h"
#include "support/matchers.h"
#include "support/scripted_daemon.h"
#include "support/staging_directory.h"

namespace NorvaneFiles::testing {
namespace {

// Counts the calls of one completion handler and keeps what the first one brought.
class Outcome {
 public:
  void record(std::optional<NSURL> url, std::optional<NSError> error) {
    std::lock_guard lock(mutex_);
    if (++calls_ == 1) {
      url_ = std::move(url);
      error_ = std::move(error);
      first_.set_value();
    }
  }
  // Waits for the first call.
  void wait() { done_.wait(); }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<NSURL> url() {
    std::lock_guard lock(mutex_);
    return url_;
  }
  std::optional<NSError> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  int calls_ = 0;
  std::optional<NSURL> url_;
  std::optional<NSError> error_;
  std::promise<void> first_;
  std::shared_future<void> done_ = first_.get_future().share();
};

json::object fileObject(const std::string& id, std::int64_t size) {
  return {{"id", id}, {"parent", "root"}, {"name", id + ".bin"}, {"size", size}};
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Outcome> fetchWhole(const std::string& id,
                                      std::shared_ptr<NSProgress>* progress = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto returned = extension.fetchContentsForItemWithIdentifier(
        NSFileProviderItemIdentifier(id), nullptr, NSFileProviderRequest{},
        [outcome](std::optional<NSURL> url, ItemPointer, std::optional<NSError> error) {
          outcome->record(std::move(url), std::move(error));
        });
    if (progress) *progress = returned;
    return outcome;
  }
  std::shared_ptr<Outcome> fetchRange(const std::string& id,
                                      std::shared_ptr<NSProgress>* progress = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto returned = extension.fetchPartialContentsForItemWithIdentifier(
        NSFileProviderItemIdentifier(id), nullptr, NSFileProviderRequest{}, NSRange{10, 20}, 4096,
        NSFileProviderFetchContentsOptions{},
        [outcome](std::optional<NSURL> url, ItemPointer, NSRange,
                  NSFileProviderMaterializationFlags, std::optional<NSError> error) {
          outcome->record(std::move(url), std::move(error));
        });
    if (progress) *progress = returned;
    return outcome;
  }
  std::shared_ptr<Outcome> lookUp(const std::string& id) {
    auto outcome = std::make_shared<Outcome>();
    extension.itemForIdentifier(NSFileProviderItemIdentifier(id), NSFileProviderRequest{},
                                [outcome](ItemPointer, std::optional<NSError> error) {
                                  outcome->record(std::nullopt, std::move(error));
                                });
    return outcome;
  }
  // The size answer, then the fetch stream of progress answers and the final answer.
  std::string stream(std::int64_t size = 100) {
    return answerLine({{"arrived", 40}}) + answerLine({{"arrived", 80}}) +
           answerLine(
               {{"path", file.string()}, {"arrived", size}, {"item", fileObject("f", size)}});
  }
  void sizeAnswer(std::int64_t size = 100) {
    daemon.answer(answerLine({{"item", fileObject("f", size)}}));
  }

  TestHome home;
  ScriptedDaemon daemon{home};
  StagingDirectory staging;
  Extension extension{NSFileProviderDomain{"norvane", "Norvane"}};
  std::filesystem::path file = home.writeCacheFile("f.part", std::string(100, 'x'));
};

TEST_F(FaultInjectionTest, AFetchCutAnywhereCompletesOnceWithTheClosedConnection) {
  const std::string full = stream();
  for (std::size_t cut = 0; cut <= full.size(); cut += 3) {
    sizeAnswer();
    daemon.script({Send{full.substr(0, cut)}, Close{}});
    auto outcome = fetchWhole("f");
    outcome->wait();
    EXPECT_THAT(outcome->error(), ErrorIs(NSFileProviderErrorDomain, -1004)) << "cut at " << cut;
    EXPECT_EQ(outcome->calls(), 1);
  }
  // The whole stream, closed right after: the fetch succeeds.
  sizeAnswer();
  daemon.script({Send{full}, Close{}});
  auto outcome = fetchWhole("f");
  outcome->wait();
  EXPECT_EQ(outcome->error(), std::nullopt);
  EXPECT_EQ(outcome->calls(), 1);
}

TEST_F(FaultInjectionTest, FloodsAndHugeLinesAreReadThrough) {
  std::string flood;
  for (int i = 0; i < 100'000; ++i) flood += answerLine({{"arrived", i % 100}});
  const std::string huge =
      "{\"arrived\": 1, \"padding\": \"" + std::string(100 << 20, 'p') + "\"}\n";
  for (const std::string* before : {&std::as_const(flood), &huge}) {
    sizeAnswer();
    daemon.answer(*before + stream());
    std::shared_ptr<NSProgress> progress;
    auto outcome = fetchWhole("f", &progress);
    outcome->wait();
    EXPECT_EQ(outcome->error(), std::nullopt);
    EXPECT_EQ(progress->completedUnitCount(), 100);
    EXPECT_EQ(outcome->calls(), 1);
  }
}

TEST_F(FaultInjectionTest, ASilentDaemonAndAnswersAfterTheCancelGiveOneCancellation) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial" : "whole");
    auto speak = std::make_shared<Gate>();
    sizeAnswer();
    daemon.script({WaitFor{speak}, Send{stream()}, AwaitClientClose{}});
    std::shared_ptr<NSProgress> progress;
    auto outcome = partial ? fetchRange("f", &progress) : fetchWhole("f", &progress);
    daemon.request(partial ? 3 : 1);  // the fetch request has arrived: the daemon stays silent
    progress->cancel();
    outcome->wait();
    speak->open();  // the daemon answers after all
    EXPECT_THAT(outcome->error(), ErrorIs(NSCocoaErrorDomain, NSUserCancelledError));
    EXPECT_EQ(outcome->url(), std::nullopt);
    EXPECT_EQ(outcome->calls(), 1);
  }
}

TEST_F(FaultInjectionTest, ThousandsOfMixedRequestsLeaveNothingBehind) {
  ASSERT_TRUE(GlobalQueue::waitForNoWorkers(std::chrono::seconds(30)));
  const std::size_t descriptors = entriesIn("/proc/self/fd");
  const std::size_t threads = entriesIn("/proc/self/task");
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<NSURL> staged;
  const std::string full = stream();
  // Five kinds of request, 2,000 of each (400 under ThreadSanitizer, which slows every access
  // about tenfold), up to 32 under way at once. Every connection of a phase gets the same script,
  // so that it does not matter which request takes which.
  struct Phase {
    const char* name;
    std::string answer;
    std::function<std::shared_ptr<Outcome>()> start;
  };
  const std::vector<Phase> phases = {
      {"lookups", answerLine({{"item", fileObject("f", 1)}}), [&] { return lookUp("f"); }},
      {"refused lookups", "{\"error\": \"no such item\"}\n", [&] { return lookUp("f"); }},
      {"whole fetches", full, [&] { return fetchWhole("f"); }},
      {"fetches cut short", full.substr(0, full.size() / 2), [&] { return fetchWhole("f"); }},
      {"range fetches", full, [&] { return fetchRange("f"); }},
  };
#ifdef __SANITIZE_THREAD__
  constexpr int kEach = 400;
#else
  constexpr int kEach = 2'000;
#endif
  constexpr std::size_t kInFlight = 32;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    daemon.otherwise(Script{{Send{phase.answer}}});
    std::deque<std::shared_ptr<Outcome>> underWay;
    auto finishOldest = [&] {
      underWay.front()->wait();
      if (auto url = underWay.front()->url()) staged.push_back(*url);
      outcomes.push_back(std::move(underWay.front()));
      underWay.pop_front();
    };
    for (int i = 0; i < kEach; ++i) {
      if (underWay.size() == kInFlight) finishOldest();
      underWay.push_back(phase.start());
    }
    while (!underWay.empty()) finishOldest();
  }
  EXPECT_EQ(outcomes.size(), phases.size() * kEach);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->calls(), 1);
  // Every staging file is one that a completion handed over; the service takes them away.
  EXPECT_EQ(staging.files().size(), staged.size());
  for (const NSURL& url : staged) std::filesystem::remove(url);
  EXPECT_EQ(entriesIn(staging.path()), 0u);

  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  ASSERT_TRUE(GlobalQueue::waitForNoWorkers(std::chrono::seconds(30)));
  // A retired worker's thread ends right after it leaves the pool.
  for (int look = 0; look < 100'000 && entriesIn("/proc/self/task") > threads; ++look) {
    std::this_thread::yield();
  }
  EXPECT_EQ(entriesIn("/proc/self/task"), threads);
}

}  // namespace
}  // namespace NorvaneFiles::testing
