/*
 * Checks how Enumerator lists a container: the id it sends, the items it hands on and the error
 * that takes their place. A listing ends in one of two ways, either a single batch of items
 * followed by the finishing call, or the error call by itself. The table-driven tests share one
 * daemon across their rows but give each row a new observer, so that recorded calls do not mix.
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

const NSFileProviderItemIdentifier kFolder{"folder-7"};

using ListingTest = EnumerationTest;

// The working set is sent as "all" and the root container as "root", and other identifiers go out
// as they are, even the empty one. An identifier that is literally "root" therefore gives the same
// request as the root container, while "Root" stays distinct. The page leaves no trace in the
// request, even when its bytes are not text.
TEST_F(ListingTest, SendsTheContainersIdWhateverThePage) {
  struct Case {
    NSFileProviderItemIdentifier container;
    NSFileProviderPage page;
    const char* id;
  };
  const Case cases[] = {
      {NSFileProviderWorkingSetContainerItemIdentifier, {""}, "all"},
      {NSFileProviderRootContainerItemIdentifier, {""}, "root"},
      {NSFileProviderRootContainerItemIdentifier, {"\x01\x02\xff"}, "root"},
      {kFolder, {""}, "folder-7"},
      {kFolder, {"page 2"}, "folder-7"},
      {NSFileProviderItemIdentifier("root"), {""}, "root"},
      {NSFileProviderItemIdentifier("all"), {""}, "all"},
      {NSFileProviderItemIdentifier("Root"), {""}, "Root"},
      {NSFileProviderItemIdentifier(""), {""}, ""},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    daemon.answer("{\"items\":[" + daemonItemText("a") + "]}\n");
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(c.container).enumerateItemsForObserver(observer, c.page);
    EXPECT_EQ(daemon.request(index++),
              (json::object{{"op", "list"}, {"id", c.id}, {"token", daemon.token()}}))
        << c.container.rawValue();
    EXPECT_THAT(observer->calls, ElementsAre("didEnumerateItems", "finishEnumeratingUpToPage"));
    EXPECT_THAT(observer->itemIdentifiers(), ElementsAre("a"));
  }
}

// The batch call comes even when there are no items or "items" is not an array. Bad elements are
// dropped one by one. In the last row 5 and null are not objects, the object with id "x" has no
// parent or name, and the next has a number as its id, which leaves "a" and "root", the latter
// translated to the root container's identifier.
TEST_F(ListingTest, DeliversEveryDecodableItemInOrderInOneCallThenNoPage) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{\"items\":[]}", {}},
      {"{\"items\":{}}", {}},
      {"{\"items\":\"a\"}", {}},
      {"{\"items\":[" + daemonItemText("b") + "," + daemonItemText("a", 3) + "]}", {"b", "a"}},
      {"{\"items\":[" + daemonItemText("a") + ",5,null,{\"id\":\"x\"}," +
           R"({"id":7,"parent":"root","name":"n"},)" + daemonItemText("root") + "]}",
       {"a", "NSFileProviderRootContainerItemIdentifier"}},
  };
  for (const Case& c : cases) {
    daemon.answer(c.answer + "\n");
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(kFolder).enumerateItemsForObserver(observer, {});
    EXPECT_THAT(observer->calls, ElementsAre("didEnumerateItems", "finishEnumeratingUpToPage"))
        << c.answer;
    EXPECT_EQ(observer->itemIdentifiers(), c.ids) << c.answer;
    EXPECT_EQ(observer->nextPage, std::nullopt) << c.answer;
  }
}

TEST_F(ListingTest, ARefusalOfAnUnknownContainerIsTheNonExistentItemErrorForIt) {
  // The second line is a valid listing, so reading on after the refusal and delivering it would
  // show up as extra observer calls.
  daemon.answer("{\"error\":\"no such item\"}\n{\"items\":[]}\n");
  Enumerator(kFolder).enumerateItemsForObserver(observer, {});
  EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError"));
  EXPECT_EQ(observer->error, fileProviderErrorForNonExistentItemWithIdentifier(kFolder));
}

// An answer that is not well-formed JSON gives the corrupt-read error. One that parses but carries
// a refusal, or is not an object, gives the unknown-read error, unless the refusal is "expired".
// So "[]" and an array left open end differently.
TEST_F(ListingTest, OtherFailuresEndTheListingWithTheirErrorAlone) {
  struct Case {
    std::string answer;
    const char* domain;
    std::int64_t code;
  };
  // Many items before the fault: a reader that decodes as the answer arrives must still give
  // the fault alone.
  std::string manyItems = "{\"items\":[";
  for (int i = 0; i < 10'000; ++i) {
    // The comma goes before every item but the first, since a stray one would make the JSON
    // malformed and hide the fault under test.
    manyItems += (i ? "," : "") + std::string("{\"id\":\"i") + std::to_string(i) +
                 "\",\"parent\":\"root\",\"name\":\"n\",\"size\":1}";
  }
  // Closes the array but leaves the object open, so that a row can put its own fault after 10,000
  // good items.
  manyItems += "]";
  const Case cases[] = {
      {manyItems + ",\"error\":\"late refusal\"}\n", NSCocoaErrorDomain, NSFileReadUnknownError},
      {manyItems + ",\"anchor\":tru}\n", NSCocoaErrorDomain, NSPropertyListReadCorruptError},
      {manyItems + "} trailing\n", NSCocoaErrorDomain, NSPropertyListReadCorruptError},
      {"{\"error\":\"disk on fire\"}\n", NSCocoaErrorDomain, NSFileReadUnknownError},
      {"{\"error\":\"expired\"}\n", NSFileProviderErrorDomain,
       NSFileProviderErrorSyncAnchorExpired},
      {"{\"items\": [\n", NSCocoaErrorDomain, NSPropertyListReadCorruptError},
      {"[]\n", NSCocoaErrorDomain, NSFileReadUnknownError},
  };
  for (const Case& c : cases) {
    daemon.answer(c.answer);
    auto observer = std::make_shared<RecordingObserver>();
    Enumerator(kFolder).enumerateItemsForObserver(observer, {});
    EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError"))
        << c.answer.substr(0, 80);
    EXPECT_THAT(observer->error, ErrorIs(c.domain, c.code))
        << c.answer.substr(c.answer.size() - 40);
  }
}

}  // namespace
}  // namespace NorvaneFiles
