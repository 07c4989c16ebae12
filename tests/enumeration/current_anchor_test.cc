/*
 * Checks how the enumerator obtains the current sync anchor: it sends the daemon one request and
 * hands the answer's anchor, or none, to a completion handler. The scripted daemon supplies each
 * answer and records the request, while Completions records the calls of the handler. The handler
 * runs before the method returns, so the tests look at the results without waiting.
 */
#include <gmock/gmock.h>
#include <thread>

#include "enumeration/enumerator.h"
#include "enumeration_fixture.h"
#include "support/log_recorder.h"
#include "support/open_connections.h"

namespace NorvaneFiles {
namespace {

using testing::AwaitClientClose;
using ::testing::ElementsAre;
using testing::EnumerationTest;
using ::testing::IsEmpty;
using testing::Send;

// What the completion handler received, every time it was called.
struct Completions {
  std::vector<std::optional<NSFileProviderSyncAnchor>> anchors;
  std::vector<std::thread::id> threads;

  // The returned handler keeps a pointer to this object, which must therefore outlive the call.
  // Appending instead of overwriting lets a test notice a second call.
  SyncAnchorCompletionHandler handler() {
    return [this](std::optional<NSFileProviderSyncAnchor> anchor) {
      anchors.push_back(std::move(anchor));
      threads.push_back(std::this_thread::get_id());
    };
  }
};

using CurrentAnchorTest = EnumerationTest;

TEST_F(CurrentAnchorTest, GivesTheAnchorStringsBytesOrNoAnchor) {
  struct Case {
    const char* answer;
    std::optional<NSFileProviderSyncAnchor> anchor;
  };
  const Case cases[] = {
      {"{\"anchor\":\"42\"}\n", NSFileProviderSyncAnchor{"42"}},
      {"{\"anchor\":\"\"}\n", NSFileProviderSyncAnchor{""}},
      {"{\"anchor\":\"\\u00e9\\ud83d\\udcc1\"}\n",
       NSFileProviderSyncAnchor{"\xc3\xa9\xf0\x9f\x93\x81"}},
      {"{\"anchor\":\"7\",\"items\":[]}\n", NSFileProviderSyncAnchor{"7"}},
      {"{}\n", std::nullopt},
      {"{\"anchor\":42}\n", std::nullopt},
      {"{\"anchor\":null}\n", std::nullopt},
      {"{\"anchor\":[\"42\"]}\n", std::nullopt},
      {"{\"error\":\"expired\"}\n", std::nullopt},
      {"{\"error\":\"busy\"}\n", std::nullopt},
      {"[]\n", std::nullopt},
      {"{\"anchor\":\n", std::nullopt},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    testing::LogRecorder log;
    daemon.answer(c.answer);
    Completions completions;
    Enumerator(NSFileProviderItemIdentifier("folder-7"))
        .currentSyncAnchorWithCompletionHandler(completions.handler());
    // The index runs on across cases because one daemon records them all. The request names no
    // folder, although the enumerator was made for one.
    EXPECT_EQ(daemon.request(index++), (json::object{{"op", "anchor"}, {"token", daemon.token()}}))
        << c.answer;
    EXPECT_THAT(completions.anchors, ElementsAre(c.anchor)) << c.answer;
    EXPECT_THAT(completions.threads, ElementsAre(std::this_thread::get_id())) << c.answer;
    EXPECT_THAT(log.records(), IsEmpty()) << c.answer;
  }
}

TEST_F(CurrentAnchorTest, CallsTheHandlerAfterTheConnectionIsClosed) {
  daemon.script({Send{"{\"anchor\":\"5\"}\n"}, AwaitClientClose{}});
  std::vector<std::size_t> openAtCall;
  Enumerator(NSFileProviderRootContainerItemIdentifier)
      .currentSyncAnchorWithCompletionHandler([&](std::optional<NSFileProviderSyncAnchor> anchor) {
        // Counted inside the handler, since a count taken after the method returns could not tell
        // whether the connection closed before or after the call.
        openAtCall.push_back(testing::openConnectionsTo(daemon.port()));
        EXPECT_EQ(anchor, NSFileProviderSyncAnchor{"5"});
      });
  EXPECT_THAT(openAtCall, ElementsAre(0u));
}

}  // namespace
}  // namespace NorvaneFiles
