// End-to-end: listings, changes and anchors through the console.
#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::SizeIs;

// Each case is a separate console process asking the same daemon. A listing prints one line with
// the items and a second that ends the enumeration.
TEST_F(EndToEndTest, TheConsoleListsTheRootASubfolderAndTheWorkingSet) {
  startDaemon();
  struct Case {
    std::string container;
    std::vector<std::string> names;
  };
  // Subfolders are named by identifiers taken from their inodes at run time. The names stand in
  // the order the console must print them, files and folders mixed, since ElementsAreArray
  // compares order too.
  const Case cases[] = {
      {kRootContainerId, {"big.bin", "docs", "notes.txt"}},
      {inodeOf(origin.path() / "docs"), {"deeper", "report.md"}},
      {inodeOf(origin.path() / "docs/deeper"), {"data.bin"}},
  };
  for (const Case& c : cases) {
    ConsoleResult result = console({"list", c.container});
    EXPECT_EQ(result.status, 0) << result.errors;
    // An ASSERT, because the lines below index into the result and would read past its end if a
    // line were missing.
    ASSERT_THAT(result.lines, SizeIs(2)) << result.errors;
    EXPECT_THAT(filenames(result.lines[0].at("didEnumerateItems")),
                ::testing::ElementsAreArray(c.names));
    // A null page means that no further page follows, so the line before held the whole folder.
    EXPECT_EQ(result.lines[1], (json::object{{"finishEnumeratingUpToPage", nullptr}}));
  }

  // The working set is every item of the tree but the root.
  ConsoleResult all = console({"list", "NSFileProviderWorkingSetContainerItemIdentifier"});
  EXPECT_EQ(all.status, 0) << all.errors;
  ASSERT_THAT(all.lines, SizeIs(2));
  // Here the order is left open, as the items come from several folders.
  EXPECT_THAT(filenames(all.lines[0].at("didEnumerateItems")),
              ::testing::UnorderedElementsAre("big.bin", "docs", "notes.txt", "deeper", "report.md",
                                              "data.bin"));
}

TEST_F(EndToEndTest, ChangesInTheOriginAppearInTheNextChangesAnswer) {
  startDaemon();
  // The anchor has to be taken before the origin is touched, or the changes below would already
  // lie behind it.
  ConsoleResult current = console({"anchor"});
  ASSERT_EQ(current.status, 0) << current.errors;
  std::string anchor = text(completion(current).at("anchor"));

  // Both identifiers are read while the paths still exist. A rename keeps the inode, so the first
  // one must still name the file once it is final.md.
  std::string renamed = inodeOf(origin.path() / "docs/report.md");
  std::string deleted = inodeOf(origin.path() / "docs/deeper/data.bin");
  origin.write("docs/new.txt", "new");
  // Appending keeps the file's inode, and the temporary stream closes at the end of the statement,
  // so the bytes are written before the next step. 11 bytes and 11 more give the 22 expected
  // below.
  std::ofstream(origin.path() / "notes.txt", std::ios::app) << "more notes\n";
  std::filesystem::rename(origin.path() / "docs/report.md", origin.path() / "final.md");
  std::filesystem::remove(origin.path() / "docs/deeper/data.bin");

  ConsoleResult changes = console({"changes", anchor});
  EXPECT_EQ(changes.status, 0) << changes.errors;
  // One line each for the updates, the deletions and the finish.
  ASSERT_THAT(changes.lines, SizeIs(3)) << changes.errors;
  // Folders are left out of the comparison: where the file system keeps no birth time, a
  // folder's creation date is its modification time, which moves with what it holds.
  const json::value& updated = changes.lines[0].at("didUpdateItems");
  EXPECT_THAT(filenames(updated, true),
              ::testing::UnorderedElementsAre("new.txt", "notes.txt", "final.md"));
  for (const auto& item : updated.as_array()) {
    const json::object& object = item.as_object();
    if (object.at("filename") == "final.md") {
      EXPECT_EQ(text(object.at("itemIdentifier")), renamed);  // the same item, renamed
      EXPECT_EQ(text(object.at("parentItemIdentifier")), kRootContainerId);
    }
    if (object.at("filename") == "notes.txt") {
      EXPECT_EQ(object.at("documentSize"), 22);
    }
  }
  // Exactly one deletion: the renamed file must not be reported as deleted under its old place.
  EXPECT_EQ(changes.lines[1],
            (json::object{{"didDeleteItemsWithIdentifiers", json::array{json::value(deleted)}}}));
  const json::object& finish =
      changes.lines[2].at("finishEnumeratingChangesUpToSyncAnchor").as_object();
  EXPECT_EQ(finish.at("moreComing"), false);
  std::string next = text(finish.at("anchor"));
  EXPECT_NE(next, anchor);

  // Nothing changed since the new anchor.
  ConsoleResult none = console({"changes", next});
  EXPECT_EQ(none.status, 0) << none.errors;
  // With nothing deleted there is no deletions line, so the finish comes second.
  ASSERT_THAT(none.lines, SizeIs(2)) << none.errors;
  EXPECT_THAT(filenames(none.lines[0].at("didUpdateItems"), true), ::testing::IsEmpty());
  EXPECT_TRUE(none.lines[1].contains("finishEnumeratingChangesUpToSyncAnchor"));
}

TEST_F(EndToEndTest, AnAnchorFromBeforeADaemonRestartHoldsForTheConsoleUnlessTheStateIsAnother) {
  startDaemon();
  std::string anchor = text(completion(console({"anchor"})).at("anchor"));
  stopDaemon();
  // No daemon runs during this write, so the next one has to find the change by itself after it
  // starts.
  origin.write("while-down.txt", "made while the daemon was stopped");

  startDaemon();
  ConsoleResult changes = console({"changes", anchor});
  EXPECT_EQ(changes.status, 0) << changes.errors;
  ASSERT_THAT(changes.lines, SizeIs(2)) << changes.errors;
  EXPECT_THAT(filenames(changes.lines[0].at("didUpdateItems"), true),
              ::testing::ElementsAre("while-down.txt"));
  stopDaemon();

  // A daemon keeping its state elsewhere is another instance: the anchor expired.
  startDaemon({"--state", (staging.path() / "elsewhere.db").string()});
  ConsoleResult expired = console({"changes", anchor});
  EXPECT_EQ(expired.status, 1);
  // The error takes the place of the update and finish lines, so it is the only line.
  ASSERT_THAT(expired.lines, SizeIs(1)) << expired.errors;
  const json::object& error = expired.lines[0].at("finishEnumeratingWithError").as_object();
  EXPECT_EQ(error.at("domain"), "NSFileProviderErrorDomain");
  EXPECT_EQ(error.at("code"), -1002);
}

}  // namespace
}  // namespace NorvaneFiles::testing
