// A listing and a change set call their observer only once the connection to the daemon is
// closed, and on the thread that asked, whether the daemon gave an answer or refused.
#include <gmock/gmock.h>
#include <thread>

#include "enumeration/enumerator.h"
#include "enumeration_fixture.h"
#include "support/open_connections.h"

namespace NorvaneFiles {
namespace {

using testing::AwaitClientClose;
using testing::EnumerationTest;
using testing::RecordingObserver;
using testing::Send;

using ObserverAfterCloseTest = EnumerationTest;

TEST_F(ObserverAfterCloseTest, CallsTheObserverOnTheCallingThreadAfterTheConnectionIsClosed) {
  using Enumerate = void (*)(const std::shared_ptr<RecordingObserver>&);
  const Enumerate listFolder = [](const std::shared_ptr<RecordingObserver>& observer) {
    Enumerator(NSFileProviderItemIdentifier("folder-7")).enumerateItemsForObserver(observer, {});
  };
  const Enumerate rootChanges = [](const std::shared_ptr<RecordingObserver>& observer) {
    Enumerator(NSFileProviderRootContainerItemIdentifier)
        .enumerateChangesForObserver(observer, {"1"});
  };
  struct Case {
    const char* label;
    Enumerate enumerate;
    const char* answer;
  };
  const Case cases[] = {
      {"listing", listFolder, "{\"items\":[]}\n"},
      {"listing", listFolder, "{\"error\":\"no such item\"}\n"},
      {"changes", rootChanges, "{\"deleted\":[\"x\"],\"anchor\":\"2\"}\n"},
      {"changes", rootChanges, "{\"error\":\"expired\"}\n"},
  };
  // The peer keeps its side open until the extension closes; the observer looks for a
  // connection to the daemon still open in this process at its first call.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " answered " + c.answer);
    daemon.script({Send{c.answer}, AwaitClientClose{}});
    auto observer = std::make_shared<RecordingObserver>();
    std::vector<std::size_t> openAtCall;
    observer->onCall = [&] { openAtCall.push_back(testing::openConnectionsTo(daemon.port())); };
    c.enumerate(observer);
    ASSERT_FALSE(openAtCall.empty());
    EXPECT_EQ(openAtCall.front(), 0u);
    EXPECT_THAT(observer->threads, ::testing::Each(std::this_thread::get_id()));
  }
}

}  // namespace
}  // namespace NorvaneFiles
