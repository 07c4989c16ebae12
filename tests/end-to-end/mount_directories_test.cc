// End-to-end: folders of the mount held open across a change of the origin. A handle keeps
// reading the listing it opened, but what it read before the change never takes the place of
// what the change brought: not in the attributes the kernel is given, not in later listings.
#include "end-to-end/mount_contents_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Optional;

std::string joined(const std::optional<std::vector<std::string>>& names) {
  if (!names) return "(failed)";
  std::string text;
  for (const std::string& name : *names) text += (text.empty() ? "" : " ") + name;
  return "[" + text + "]";
}

class MountDirectoriesTest : public MountContentsTest {
 protected:
  // Waits for change sets until they add up to at least `items` updated items.
  void waitForUpdates(std::size_t items) {
    std::size_t updated = 0;
    while (updated < items) {
      std::optional<json::object> event = nextEvent();
      ASSERT_TRUE(event) << "the mount ended before " << items
                         << " items changed: " << mountProgram->errors();
      if (!event->contains("changes") || !event->at("changes").is_object()) continue;
      updated += static_cast<std::size_t>(event->at("changes").at("updated").to_number<double>());
    }
  }
};

TEST_F(MountDirectoriesTest, AFolderHandleOpenAcrossAChangeBringsBackNothingOld) {
  const std::string grown = "twelve bytes";
  origin.write("dir/grow.txt", "four");
  startDaemon();
  mountWithCache();
  ASSERT_THAT(listMounted("dir"), Optional(ElementsAre("grow.txt")));
  MountProbe& probe = newProbe();
  ASSERT_EQ(probe.opendir("h1", mounted("dir")), 0);
  ASSERT_THAT(probe.readdir("h1"), Optional(ElementsAre("grow.txt")));

  overwriteInPlace(origin.path() / "dir/grow.txt", grown);  // 4 bytes become 12 in one write
  origin.write("dir/new.txt", "new");
  waitForUpdates(2);

  ASSERT_EQ(probe.opendir("h2", mounted("dir")), 0);
  std::optional<std::vector<std::string>> old = probe.readdir("h1");
  // Right after the old snapshot was read again, before anything else looks at the folder.
  EXPECT_EQ(probe.stat(mounted("dir/grow.txt")).size, static_cast<long long>(grown.size()))
      << "the old snapshot gave the kernel the old item";
  std::optional<std::vector<std::string>> fresh = probe.readdir("h2");
  ::testing::Test::RecordProperty("openedBefore", joined(old));
  ::testing::Test::RecordProperty("openedAfter", joined(fresh));
  SCOPED_TRACE("read again, the handle opened before the change lists " + joined(old) +
               ", the one opened after it " + joined(fresh));

  EXPECT_EQ(probe.stat(mounted("dir/grow.txt")).size, static_cast<long long>(grown.size()));
  EXPECT_EQ(probe.cat(mounted("dir/grow.txt")).runs, MountProbe::runsOf(grown));
  EXPECT_THAT(listMounted("dir"), Optional(Contains("new.txt")));
  EXPECT_THAT(listMounted("dir"), Optional(Contains("new.txt"))) << "listed a second time";
}

}  // namespace
}  // namespace NorvaneFiles::testing
