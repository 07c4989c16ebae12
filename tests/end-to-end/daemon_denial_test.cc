// End-to-end: local processes that open connections to the daemon and send nothing, or a
// request at a trickle, never keep the console from being served.
#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {
namespace {

TEST_F(EndToEndTest, SilentConnectionsAndASlowClientLeaveTheConsoleServed) {
  constexpr int kSilent = 100;  // more than the daemon's 64 slots
  startDaemon();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kSilent; ++i)
      held.push_back(std::make_unique<RawConnection>(daemon->port()));
    held.push_back(std::make_unique<RawConnection>(daemon->port()));
    held.back()->send(R"({"op": "item", "id": "ro)");
    // Answered while every connection above is still open on the test's side.
    ConsoleResult result = console({"item", kRootContainerId});
    EXPECT_EQ(result.status, 0) << result.errors;
    json::object item = completion(result).at("item").as_object();
    EXPECT_EQ(item.at("itemIdentifier"), kRootContainerId);
  }
}

}  // namespace
}  // namespace NorvaneFiles::testing
