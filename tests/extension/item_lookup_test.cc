/*
 * Sends single-item lookups through an Extension to a scripted daemon and checks the request that
 * goes out, the item or error that comes back and the records left in the log. lookUp turns the
 * completion handler into a future, so a test can either block on the result or look at a lookup
 * that is still pending. The daemon's answers must be queued before the lookup that uses them
 * starts. Where timing matters, a Gate holds the answers back until the test has looked at the
 * waiting state.
 */
#include <gmock/gmock.h>
#include <future>

#include "extension/extension.h"
#include "support/gate.h"
#include "support/log_recorder.h"
#include "support/matchers.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using testing::ErrorIs;
using testing::Gate;
using testing::LogRecord;
using testing::LogRecorder;
using testing::ScriptedDaemon;
using testing::Send;
using testing::TestHome;
using testing::WaitFor;

// Both arguments of the completion handler, kept together so that one future can carry them. The
// tests expect an item without an error on success and an error without an item on failure.
struct Completion {
  ItemPointer item;
  std::optional<NSError> error;
};

// Starts a lookup; the future gives what the completion handler received. The handler must be
// called exactly once: a second call would throw from the promise and fail the test.
std::future<Completion> lookUp(Extension& extension, const NSFileProviderItemIdentifier& id,
                               std::shared_ptr<NSProgress>* progress = nullptr) {
  // The handler may run after lookUp has returned, so it shares ownership of the promise. A
  // promise held by value can only be moved, which would make the lambda impossible to copy.
  auto promise = std::make_shared<std::promise<Completion>>();
  auto result = extension.itemForIdentifier(
      id, NSFileProviderRequest{}, [promise](ItemPointer item, std::optional<NSError> error) {
        promise->set_value({std::move(item), std::move(error)});
      });
  // Handed over while the lookup may still be pending, so a test can use the progress before it
  // waits on the future.
  if (progress) *progress = result;
  return promise->get_future();
}

// One complete answer, ended by its newline. It describes item 17 whatever identifier was asked
// for, which the concurrent test relies on.
const std::string kReport =
    R"({"item": {"id": "17", "parent": "root", "name": "report.pdf", "size": 512}})"
    "\n";

// Members are built in the order written and destroyed in reverse: the daemon needs home, and the
// extension goes away while the daemon still exists.
class ItemLookupTest : public ::testing::Test {
 protected:
  TestHome home;
  // The second argument is the token that the daemon expects to find in each request, as the
  // comparison of the whole request below shows.
  ScriptedDaemon daemon{home, "tok"};
  Extension extension{NSFileProviderDomain{"test", "Test"}};
};

TEST_F(ItemLookupTest, TheRootIsAskedForAsRootAndTheItemArrives) {
  daemon.answer(R"({"item": {"id": "root", "parent": "root", "name": "Tree"}, "extra": 1})"
                "\n");
  Completion completion = lookUp(extension, NSFileProviderRootContainerItemIdentifier).get();
  // Compares the whole object, so a further member in the request would fail too. The root
  // container's identifier has become the daemon's own "root".
  EXPECT_EQ(daemon.request(0), (json::object{{"op", "item"}, {"id", "root"}, {"token", "tok"}}));
  ASSERT_TRUE(completion.item);
  EXPECT_FALSE(completion.error);
  EXPECT_EQ(completion.item->itemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  // The answer has no "size", which is what makes the item a folder.
  EXPECT_EQ(completion.item->contentType(), UTType::folder());
}

TEST_F(ItemLookupTest, AnyOtherIdentifierIsSentAsItIs) {
  daemon.answer(kReport);
  Completion completion = lookUp(extension, NSFileProviderItemIdentifier("17")).get();
  EXPECT_EQ(daemon.request(0).at("id"), "17");
  ASSERT_TRUE(completion.item);
  EXPECT_EQ(completion.item->documentSize(), 512);
}

// Every failure reaches the completion handler as exactly one error and no item.
TEST_F(ItemLookupTest, FailuresBecomeTheServicesErrors) {
  const NSFileProviderItemIdentifier id("17");
  // One raw answer and what must come of it. The logged list is compared as a whole, so an empty
  // one means that nothing may be logged.
  struct Case {
    std::string answer;
    const char* domain;
    std::int64_t code;
    std::vector<LogRecord> logged;
  };
  // Only the refusal "no such item" turns into -1005; other refusals give the general error 256
  // and a log record. A full line that is not JSON gives 3840, while the answer without a newline
  // counts as a lost connection, -1004.
  const std::vector<Case> cases = {
      {"{\"error\": \"no such item\"}\n", NSFileProviderErrorDomain, -1005, {}},
      {"{\"error\": \"disk on fire\"}\n",
       NSCocoaErrorDomain,
       256,
       {{"error", "extension", "daemon refused: disk on fire"}}},
      {"[]\n",
       NSCocoaErrorDomain,
       256,
       {{"error", "extension", "daemon refused: an answer that is not an object"}}},
      {"not json\n", NSCocoaErrorDomain, 3840, {}},
      {"{\"item\":",
       NSFileProviderErrorDomain,
       -1004,
       {{"error", "extension", "daemon unreachable: the daemon closed the connection"}}},
      // Answers without a usable item: the daemon has no such item.
      {"{}\n", NSFileProviderErrorDomain, -1005, {}},
      {"{\"item\": 5}\n", NSFileProviderErrorDomain, -1005, {}},
      {"{\"item\": {\"id\": \"17\", \"name\": \"x\"}}\n", NSFileProviderErrorDomain, -1005, {}},
  };
  for (const Case& c : cases) {
    // A recorder for each case, so the comparison below sees the records of this lookup alone.
    LogRecorder log;
    daemon.answer(c.answer);
    // Blocks until the handler has run. The log is read right after it, so a record has to be
    // written before the handler is called.
    Completion completion = lookUp(extension, id).get();
    EXPECT_EQ(completion.item, nullptr) << c.answer;
    EXPECT_THAT(completion.error, ErrorIs(c.domain, c.code)) << c.answer;
    // The checks above do not stop the test, so the error is tested again before it is
    // dereferenced. The cases with other codes are not expected to name an item.
    if (completion.error && c.code == -1005) {
      EXPECT_EQ(completion.error->userInfo.at(NSFileProviderErrorNonExistentItemIdentifierKey),
                "17");
    }
    EXPECT_EQ(log.records(), c.logged) << c.answer;
  }
}

TEST(ItemLookupWithoutDaemonTest, NoDaemonGivesServerUnreachableAndALogRecord) {
  // Declared before the extension, and without the fixture, which would bring a daemon along.
  TestHome home;  // no configuration file
  Extension extension(NSFileProviderDomain{"test", "Test"});
  LogRecorder log;
  Completion completion = lookUp(extension, NSFileProviderRootContainerItemIdentifier).get();
  EXPECT_EQ(completion.item, nullptr);
  EXPECT_THAT(completion.error, ErrorIs(NSFileProviderErrorDomain, -1004));
  EXPECT_TRUE(completion.error->userInfo.empty());
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{
                {"error", "extension", "daemon unreachable: the daemon is not running"}}));
}

// Cancelling and invalidating both happen while the answer is held back. If either of them ended
// the lookup, the item could not arrive once the gate opens.
TEST_F(ItemLookupTest, TheProgressComesBackBeforeTheDaemonAnswersAndInvalidateEndsNothing) {
  auto gate = std::make_shared<Gate>();
  daemon.script({WaitFor{gate}, Send{kReport}});
  std::shared_ptr<NSProgress> progress;
  auto future = lookUp(extension, NSFileProviderItemIdentifier("17"), &progress);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->totalUnitCount(), 0);
  daemon.requestLine(0);  // the lookup is waiting for its answer
  // A wait of zero seconds only asks for the state: timeout means that the handler has not run
  // yet.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  progress->cancel();  // not tied to the work
  extension.invalidate();
  gate->open();
  Completion completion = future.get();
  ASSERT_TRUE(completion.item);
  EXPECT_FALSE(completion.error);
}

TEST_F(ItemLookupTest, ConcurrentLookupsRunInParallelOnConnectionsOfTheirOwn) {
  constexpr int kLookups = 8;
  auto gate = std::make_shared<Gate>();
  // One script for each expected connection, all held by the same gate.
  for (int i = 0; i < kLookups; ++i) daemon.script({WaitFor{gate}, Send{kReport}});
  std::vector<std::future<Completion>> futures;
  for (int i = 0; i < kLookups; ++i) {
    futures.push_back(lookUp(extension, NSFileProviderItemIdentifier(std::to_string(i))));
  }
  // Every lookup has connected while none has been answered: they run side by side.
  daemon.requestLine(kLookups - 1);
  // Opened only after request 7, the last of eight, has come in. Lookups run one after another
  // would never get that far, as the first would still be waiting at the gate.
  gate->open();
  for (auto& future : futures) {
    Completion completion = future.get();
    ASSERT_TRUE(completion.item);
    // Each script sends the same report, so the item is 17 although identifiers 0 to 7 were asked
    // for.
    EXPECT_EQ(completion.item->itemIdentifier().rawValue(), "17");
  }
  EXPECT_EQ(daemon.connectionCount(), static_cast<std::size_t>(kLookups));
}

}  // namespace
}  // namespace NorvaneFiles
