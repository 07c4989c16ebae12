/*
 * Checks that sizeOf() returns the whole-number size from the answer's item object, and nullopt
 * rather than an exception when the answer has none, the line is cut short or the daemon cannot be
 * reached. The tests queue an answer on a ScriptedDaemon, call sizeOf() and then look at the
 * request it sent. TestHome comes first because the daemon is built on it.
 */
#include "content/size_of.h"

#include <gmock/gmock.h>

#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using testing::ScriptedDaemon;
using testing::TestHome;

TEST(SizeOfTest, TheWholeNumberSizeOfTheAnswersItem) {
  TestHome home;
  ScriptedDaemon daemon(home);
  struct Case {
    std::string answer;
    std::optional<std::int64_t> size;
    bool wholeLine = true;  // false: the daemon closes before the line feed
  };
  // 12.0 counts as whole and 12.5 does not. 9223372036854775807 is the largest 64-bit value, so
  // one more gives no size instead of wrapping.
  const Case cases[] = {
      {R"({"item": {"id": "a", "parent": "root", "name": "a.txt", "size": 2048}})", 2048},
      {R"({"item": {"size": 0}})", 0},
      {R"({"item": {"size": 12.0}})", 12},
      {R"({"item": {"size": 9223372036854775807}})", 9223372036854775807},
      {R"({"item": {"size": 12.5}})", std::nullopt},
      {R"({"item": {"size": "12"}})", std::nullopt},
      {R"({"item": {"size": null}})", std::nullopt},
      {R"({"item": {"size": 9223372036854775808}})", std::nullopt},
      {R"({"item": {"id": "folder", "parent": "root", "name": "f"}})", std::nullopt},
      {R"({"item": [{"size": 1}]})", std::nullopt},
      {R"({"item": "size 1"})", std::nullopt},
      {R"({"size": 1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"error": "no such item"})", std::nullopt},
      {R"([{"item": {"size": 1}}])", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"({"item": {"size": 1}})", std::nullopt, false},
  };
  // Requests pile up in the daemon across the cases, so the index moves on once per call.
  std::size_t index = 0;
  for (const Case& c : cases) {
    daemon.answer(c.wholeLine ? c.answer + "\n" : c.answer);
    EXPECT_EQ(sizeOf(NSFileProviderItemIdentifier("a")), c.size) << c.answer;
    EXPECT_EQ(daemon.request(index++).at("op"), "item");
  }
}

TEST(SizeOfTest, AsksWithTheItemRequestOfTheDaemonID) {
  TestHome home;
  ScriptedDaemon daemon(home);
  daemon.answer(R"({"item": {"size": 7}})"
                "\n");
  EXPECT_EQ(sizeOf(NSFileProviderRootContainerItemIdentifier), 7);
  EXPECT_EQ(daemon.request(0),
            (json::object{{"op", "item"}, {"id", "root"}, {"token", daemon.token()}}));
}

TEST(SizeOfTest, NoDaemonGivesNoSize) {
  TestHome home;  // no configuration file
  EXPECT_EQ(sizeOf(NSFileProviderItemIdentifier("a")), std::nullopt);
  int port;
  {
    // Its configuration outlives it, which leaves a port that refuses connections once this block
    // ends.
    ScriptedDaemon gone(home);
    port = gone.port();
  }
  // The configuration names a port where nobody listens any more.
  EXPECT_EQ(sizeOf(NSFileProviderItemIdentifier("a")), std::nullopt) << port;
}

}  // namespace
}  // namespace NorvaneFiles
