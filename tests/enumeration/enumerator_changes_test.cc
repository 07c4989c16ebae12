/*
 * Checks how Enumerator turns a call for changes into a daemon request, and the daemon's answer
 * into observer calls. A test queues the answer on the scripted daemon first, then makes the
 * enumerator call, then reads what the daemon received or the observer recorded. Nothing waits in
 * between, so the tests rely on the observer or completion handler having been called by the time
 * the call returns. An anchor is raw bytes to the caller and a JSON string on the wire, and both
 * conversions are covered.
 */
#include <gmock/gmock.h>

#include "enumeration/enumerator.h"
#include "enumeration_fixture.h"
#include "support/matchers.h"

namespace NorvaneFiles {
namespace {

using testing::daemonItemText;
using ::testing::ElementsAre;
using testing::EnumerationTest;
using testing::ErrorIs;
using testing::RecordingObserver;

using ChangesTest = EnumerationTest;

// Valid UTF-8 goes out unchanged and malformed bytes become U+FFFD, since a JSON string has to be
// text. The number of replacements matters too: the sequence cut short after "a" gives one for its
// two bytes, while the two overlong bytes give two and the three surrogate bytes give three.
TEST_F(ChangesTest, SendsTheAnchorAsUTF8TextAndNoContainer) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL in the middle keeps all
    // three of its bytes.
    std::string anchorBytes;
    std::string sent;
  };
  const Case cases[] = {
      {"", ""},
      {"42:7", "42:7"},
      {"caf\xc3\xa9 \xf0\x9f\x93\x81", "caf\xc3\xa9 \xf0\x9f\x93\x81"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xe2\x82", "a\xef\xbf\xbd"},                            // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    daemon.answer("{}\n");
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(NSFileProviderItemIdentifier("folder-7"))
        .enumerateChangesForObserver(observer, {c.anchorBytes});
    // Comparing the whole object also shows that the folder's id is not sent. The index runs on
    // across the rows because they share one daemon, which numbers its requests over the whole
    // test.
    EXPECT_EQ(daemon.request(index++),
              (json::object{{"op", "changes"}, {"anchor", c.sent}, {"token", daemon.token()}}))
        << ::testing::PrintToString(c.anchorBytes);
  }
}

TEST_F(ChangesTest, AnAnchorFromTheDaemonGoesBackByteForByte) {
  // Not ASCII, with an escape on the wire: the anchor must carry the decoded string's bytes.
  const std::string anchor = "v\xc3\xa9rsion \xe2\x80\x94 \"7\"\t";
  // Serializing escapes the quotes and the tab, so the text on the wire differs from the anchor's
  // bytes until it is parsed.
  daemon.answer(json::serialize(json::object{{"anchor", anchor}}) + "\n");
  daemon.answer("{}\n");
  std::optional<NSFileProviderSyncAnchor> current;
  Enumerator enumerator(NSFileProviderRootContainerItemIdentifier);
  enumerator.currentSyncAnchorWithCompletionHandler(
      [&](std::optional<NSFileProviderSyncAnchor> given) { current = std::move(given); });
  // This has to be an ASSERT, because the anchor is dereferenced below and may be absent.
  ASSERT_EQ(current, NSFileProviderSyncAnchor{anchor});
  enumerator.enumerateChangesForObserver(observer, *current);
  // Request 0 asked for the current anchor, so the change request is number 1.
  EXPECT_EQ(daemon.request(1).at("anchor"), json::string(anchor));
}

// didUpdateItems comes even with nothing to update, while the deletion call is left out when there
// are no deletions. Bad elements are treated differently in the two lists: an undecodable item is
// skipped alone, so b, 7, a gives b and a, but one element that is not a string drops the whole
// deleted list, so x, 5, y reports no deletions. An anchor that is missing or not a string arrives
// as empty bytes, not as a failure.
TEST_F(ChangesTest, ReportsUpdatesThenDeletionsIfAnyThenTheNewAnchor) {
  const std::vector<std::string> updateOnly = {"didUpdateItems",
                                               "finishEnumeratingChangesUpToSyncAnchor"};
  const std::vector<std::string> withDeletions = {"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                  "finishEnumeratingChangesUpToSyncAnchor"};
  struct Case {
    std::string answer;
    std::vector<std::string> calls;
    std::vector<std::string> updated;
    // Identifiers after translation: exactly "root" becomes the root container's identifier, while
    // "Root" passes through as it is.
    std::vector<std::string> deleted;
    std::string anchor;
  };
  const std::string a = daemonItemText("a", 5), b = daemonItemText("b");
  const Case cases[] = {
      {"{}", updateOnly, {}, {}, ""},
      {"{\"items\":[],\"deleted\":[],\"anchor\":\"9\"}", updateOnly, {}, {}, "9"},
      {"{\"items\":[" + b + ",7," + a + "],\"anchor\":\"9\"}", updateOnly, {"b", "a"}, {}, "9"},
      {"{\"deleted\":[\"x\",\"root\",\"Root\"],\"anchor\":\"\"}",
       withDeletions,
       {},
       {"x", testing::kRootContainerId, "Root"},
       ""},
      {"{\"items\":[" + a + "],\"deleted\":[\"y\",\"x\"],\"anchor\":\"10\"}",
       withDeletions,
       {"a"},
       {"y", "x"},
       "10"},
      {"{\"items\":[" + a + "],\"deleted\":[\"x\",5,\"y\"],\"anchor\":\"11\"}",
       updateOnly,
       {"a"},
       {},
       "11"},
      {"{\"deleted\":[\"x\",null]}", updateOnly, {}, {}, ""},
      {"{\"deleted\":\"x\"}", updateOnly, {}, {}, ""},
      {"{\"deleted\":{\"x\":\"y\"}}", updateOnly, {}, {}, ""},
      {"{\"items\":{},\"anchor\":12}", updateOnly, {}, {}, ""},
      {"{\"anchor\":null}", updateOnly, {}, {}, ""},
      {"{\"anchor\":\"caf\\u00e9\"}", updateOnly, {}, {}, "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    daemon.answer(c.answer + "\n");
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(NSFileProviderWorkingSetContainerItemIdentifier)
        .enumerateChangesForObserver(observer, {"1"});
    EXPECT_EQ(observer->calls, c.calls) << c.answer;
    EXPECT_EQ(observer->itemIdentifiers(), c.updated) << c.answer;
    EXPECT_EQ(observer->deletedIdentifiers(), c.deleted) << c.answer;
    EXPECT_EQ(observer->anchor, NSFileProviderSyncAnchor{c.anchor}) << c.answer;
    EXPECT_EQ(observer->moreComing, false) << c.answer;
  }
}

// Refusal texts are matched with their case: "expired" becomes the anchor-expired error with no
// user info, while "Expired" is an ordinary refusal that keeps its text as the description.
TEST_F(ChangesTest, FailuresEndTheEnumerationWithTheirErrorAlone) {
  struct Case {
    const char* answer;
    NSError error;
  };
  const Case cases[] = {
      {"{\"error\":\"expired\"}\n",
       {NSFileProviderErrorDomain, NSFileProviderErrorSyncAnchorExpired, {}}},
      // A change set names no item, so the daemon not knowing one is an ordinary refusal.
      {"{\"error\":\"no such item\"}\n",
       errorWithDescription(NSCocoaErrorDomain, NSFileReadUnknownError, "no such item")},
      {"{\"error\":\"Expired\"}\n",
       errorWithDescription(NSCocoaErrorDomain, NSFileReadUnknownError, "Expired")},
  };
  for (const Case& c : cases) {
    daemon.answer(c.answer);
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(NSFileProviderItemIdentifier("folder-7")).enumerateChangesForObserver(observer, {});
    EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError")) << c.answer;
    EXPECT_EQ(observer->error, c.error) << c.answer;
  }
}

TEST_F(ChangesTest, AnAnswerThatIsNotJSONEndsWithTheReadersError) {
  // The line ends while the object is still open, so the anchor already read from it must not
  // reach the observer.
  daemon.answer("{\"anchor\":\"3\"\n");
  Enumerator(NSFileProviderRootContainerItemIdentifier).enumerateChangesForObserver(observer, {});
  EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError"));
  EXPECT_THAT(observer->error, ErrorIs(NSCocoaErrorDomain, NSPropertyListReadCorruptError));
}

}  // namespace
}  // namespace NorvaneFiles
