// End-to-end: the mount across a restart of the daemon. The anchor it holds stays valid, so
// what it cached of a file that did not change is read again without a fetch, and a file
// changed while the daemon was down is read back new.
#include "end-to-end/mount_contents_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using MountRestartTest = MountContentsTest;

TEST_F(MountRestartTest, CachedBytesOutliveADaemonRestartAndChangesMadeMeanwhileArrive) {
  constexpr std::int64_t kSize = 64 * KiB;
  origin.write("kept.bin", std::string(kSize, 'k'));
  origin.write("changed.bin", std::string(kSize, 'a'));
  startDaemon();
  mountWithCache();
  for (const char* name : {"kept.bin", "changed.bin"}) {
    std::string errors;
    ASSERT_TRUE(readMounted(name, 0, kSize, &errors)) << errors;
  }
  const std::size_t fetched = fetches().size();
  ASSERT_GE(fetched, 2u);

  stopDaemon();
  overwriteInPlace(origin.path() / "changed.bin", std::string(kSize, 'b'));
  startDaemon();
  // The mount's next poll that reaches the daemon brings the change, not an expiry.
  std::optional<json::object> event;
  do {
    event = nextEvent();
    ASSERT_TRUE(event) << mountProgram->errors();
  } while (!event->contains("changes"));
  ASSERT_TRUE(event->at("changes").is_object()) << writeJSON(*event) << "\n" << mountLogTail();
  EXPECT_EQ(event->at("changes").as_object().at("updated"), 1) << writeJSON(*event);

  std::optional<std::string> kept = readMounted("kept.bin", 0, kSize);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(kSize, 'k'));
  EXPECT_EQ(fetches().size(), fetched) << "the unchanged file was fetched again\n"
                                       << mountLogTail();
  std::optional<std::string> changed = readMounted("changed.bin", 0, kSize);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::string(kSize, 'b'));
  EXPECT_EQ(fetches().size(), fetched + 1);
}

}  // namespace
}  // namespace NorvaneFiles::testing
