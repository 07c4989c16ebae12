// Every enumerator call when the daemon is out of reach, in every way it can be: a listing and a
// change set end with the server-unreachable error and log it; the current anchor is simply
// not known, and nothing is logged.
#include <gmock/gmock.h>

#include "enumeration/enumerator.h"
#include "enumeration_fixture.h"
#include "support/log_recorder.h"

namespace NorvaneFiles {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogRecord;
using testing::LogRecorder;
using testing::Unreachable;

enum class Call { listing, changes, currentAnchor };

struct Case {
  Call call;
  Unreachable how;
};

// The result becomes part of a test name, so it must suit GoogleTest's rules for names and differ
// from call to call.
std::string nameOf(Call call) {
  switch (call) {
    case Call::listing:
      return "Listing";
    case Call::changes:
      return "Changes";
    case Call::currentAnchor:
      return "CurrentAnchor";
  }
  // Reached only by a value that is not an enumerator. With no default in the switch, a compiler
  // can warn when a new enumerator is left without a name.
  return "";
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as Case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << nameOf(c.call) << " when " << testing::messageOf(c.how);
}

// Pairs the calls with all of kEveryUnreachable, so an entry added there is tested without a
// change here.
std::vector<Case> everyCase() {
  std::vector<Case> cases;
  for (Call call : {Call::listing, Call::changes, Call::currentAnchor}) {
    for (Unreachable how : testing::kEveryUnreachable) cases.push_back({call, how});
  }
  return cases;
}

class UnreachableDaemonTest : public testing::EnumerationTest,
                              public ::testing::WithParamInterface<Case> {};

TEST_P(UnreachableDaemonTest, EnumerationsEndWithTheServerUnreachableErrorAnchorsAreUnknown) {
  const Case& c = GetParam();
  // Recording has to start before the enumerator is called, or the line it logs would be missed.
  LogRecorder log;
  makeUnreachable(c.how);
  const LogRecord logged{"error", "extension",
                         std::string("daemon unreachable: ") + testing::messageOf(c.how)};
  // The same error is expected whatever the cause, with empty user info. The cause shows only in
  // the logged message.
  const NSError unreachable{NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable, {}};
  switch (c.call) {
    case Call::listing:
      Enumerator(NSFileProviderWorkingSetContainerItemIdentifier)
          .enumerateItemsForObserver(observer, {});
      EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError"));
      EXPECT_EQ(observer->error, unreachable);
      EXPECT_THAT(log.records(), ElementsAre(logged));
      break;
    case Call::changes:
      Enumerator(NSFileProviderRootContainerItemIdentifier)
          .enumerateChangesForObserver(observer, {"1"});
      EXPECT_THAT(observer->calls, ElementsAre("finishEnumeratingWithError"));
      EXPECT_EQ(observer->error, unreachable);
      EXPECT_THAT(log.records(), ElementsAre(logged));
      break;
    case Call::currentAnchor: {
      // A list rather than one optional, because an optional would still be empty if the handler
      // were never called. A single nullopt in the list proves exactly one call that brought no
      // anchor.
      std::vector<std::optional<NSFileProviderSyncAnchor>> anchors;
      Enumerator(NSFileProviderRootContainerItemIdentifier)
          .currentSyncAnchorWithCompletionHandler(
              [&](std::optional<NSFileProviderSyncAnchor> anchor) { anchors.push_back(anchor); });
      EXPECT_THAT(anchors, ElementsAre(std::nullopt));
      EXPECT_THAT(log.records(), IsEmpty());
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCallEveryWay, UnreachableDaemonTest, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Joins the name of the call and the name of the cause. Each pair must
                           // give a different result, as GoogleTest does not accept duplicate test
                           // names.
                           return nameOf(info.param.call) + testing::nameOf(info.param.how);
                         });

}  // namespace
}  // namespace NorvaneFiles
