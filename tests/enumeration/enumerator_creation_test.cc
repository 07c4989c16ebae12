/*
 * Checks that enumerators and their listings are independent: the extension makes a separate
 * enumerator for each request, and two listings on one enumerator can be under way at once. The
 * second test fixes the order of events with a gate in the daemon's script instead of sleeping.
 */
#include <gmock/gmock.h>
#include <thread>

#include "enumeration/enumerator.h"
#include "enumeration_fixture.h"
#include "extension/extension.h"

namespace NorvaneFiles {
namespace {

using testing::daemonItemText;
using ::testing::ElementsAre;
using testing::EnumerationTest;
using testing::Gate;
using testing::RecordingObserver;
using testing::Send;
using testing::WaitFor;

TEST(EnumeratorCreationTest, EveryContainerGetsANewEnumeratorOfItsOwn) {
  Extension extension(NSFileProviderDomain{"d", "D"});
  const NSFileProviderItemIdentifier containers[] = {
      NSFileProviderWorkingSetContainerItemIdentifier,
      NSFileProviderRootContainerItemIdentifier,
      NSFileProviderItemIdentifier("folder-7"),
      NSFileProviderItemIdentifier(""),
  };
  for (const auto& container : containers) {
    auto first = extension.enumeratorForContainerItemIdentifier(container, {});
    auto second = extension.enumeratorForContainerItemIdentifier(container, {});
    // The cast must be checked before container is read through it, so a null result ends the
    // test.
    auto* enumerator = dynamic_cast<Enumerator*>(first.get());
    ASSERT_NE(enumerator, nullptr) << container.rawValue();
    EXPECT_EQ(enumerator->container, container);
    // Both enumerators are still held here, so the second cannot merely have reused the address of
    // a freed first one.
    EXPECT_NE(first, second) << container.rawValue();
  }
}

using ConcurrentEnumerationTest = EnumerationTest;

TEST_F(ConcurrentEnumerationTest, AListingWaitingForTheDaemonHoldsUpNoOther) {
  auto release = std::make_shared<Gate>();
  daemon.script({WaitFor{release}, Send{"{\"items\":[" + daemonItemText("slow") + "]}\n"}});
  daemon.answer("{\"items\":[" + daemonItemText("quick") + "]}\n");

  auto slowObserver = std::make_shared<RecordingObserver>();
  Enumerator enumerator(NSFileProviderRootContainerItemIdentifier);
  std::thread slow([&] { enumerator.enumerateItemsForObserver(slowObserver, {}); });
  // Without this wait the quick listing could take the gated script and block this thread, the
  // very one that opens the gate.
  daemon.request(0);  // the slow listing has reached the daemon and waits for its answer

  // Another listing on the same enumerator finishes while the first one still waits.
  enumerator.enumerateItemsForObserver(observer, {});
  EXPECT_THAT(observer->itemIdentifiers(), ElementsAre("quick"));
  EXPECT_TRUE(slowObserver->calls.empty());

  release->open();
  // Joining first ensures that the thread's writes to slowObserver are finished and visible before
  // they are read.
  slow.join();
  EXPECT_THAT(slowObserver->itemIdentifiers(), ElementsAre("slow"));
}

}  // namespace
}  // namespace NorvaneFiles
