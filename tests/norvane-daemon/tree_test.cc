#include "tree.h"

#include <gmock/gmock.h>
#include <fstream>

#include "support/file_facts.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::inodeOf;
using NorvaneFiles::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

// The names of the files among updated entries. Folders are left out: where the file system
// keeps no birth time, a folder's "created" is its modification time, which moves with what
// it holds, so a folder may be reported with its children.
std::vector<std::string> fileNamesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) {
    if (entry.isFile) names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) names.push_back(entry.name);
  return names;
}

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() {
    dir.write("keep.txt", "k");
    dir.write("edit.txt", "e");
    dir.write("gone.txt", "g");
    dir.write("docs/move.txt", "m");
  }
  TempDir dir;
  std::filesystem::path root = dir.path();
};

TEST_F(TreeTest, ReportsCreationsModificationsRenamesAndDeletionsSinceAnAnchor) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  std::string gone = inodeOf(root / "gone.txt");
  dir.write("docs/new.txt", "n");
  std::ofstream(root / "edit.txt", std::ios::app) << "more";
  std::filesystem::rename(root / "docs/move.txt", root / "moved.txt");
  std::filesystem::remove(root / "gone.txt");

  auto changes = tree.changesSince(anchor);
  ASSERT_TRUE(changes);
  EXPECT_THAT(fileNamesOf(changes->updated),
              UnorderedElementsAre("new.txt", "edit.txt", "moved.txt"));
  EXPECT_THAT(changes->deleted, ElementsAre(gone));
  EXPECT_EQ(changes->anchor, tree.anchor());
  EXPECT_NE(changes->anchor, anchor);

  // Nothing happened since the new anchor.
  auto none = tree.changesSince(changes->anchor);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->updated, IsEmpty());
  EXPECT_THAT(none->deleted, IsEmpty());
}

TEST_F(TreeTest, SeesChangesInsideAFolderMadeSinceTheLastQuestion) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  std::filesystem::create_directories(root / "new/deeper");
  EXPECT_THAT(namesOf(tree.changesSince(anchor)->updated), IsSupersetOf({"new", "deeper"}));
  anchor = tree.anchor();
  // Inside a folder that did not exist at the first scan.
  dir.write("new/deeper/file.txt", "f");
  EXPECT_THAT(fileNamesOf(tree.changesSince(anchor)->updated), ElementsAre("file.txt"));
  anchor = tree.anchor();
  std::ofstream(root / "new/deeper/file.txt", std::ios::app) << "longer";
  auto changes = tree.changesSince(anchor);
  ASSERT_THAT(fileNamesOf(changes->updated), ElementsAre("file.txt"));
  for (const Entry& entry : changes->updated) {
    if (entry.isFile) {
      EXPECT_EQ(entry.size, 7);
    }
  }
}

TEST_F(TreeTest, AnItemCreatedAndDeletedBetweenAnchorsIsReportedDeleted) {
  Tree tree(Origin(root), "run", 100);
  std::string anchor = tree.anchor();
  auto path = dir.write("brief.txt", "b");
  std::string id = inodeOf(path);
  tree.current();  // a scan sees it
  std::filesystem::remove(path);
  auto changes = tree.changesSince(anchor);
  EXPECT_THAT(fileNamesOf(changes->updated), IsEmpty());
  EXPECT_THAT(changes->deleted, ElementsAre(id));
}

TEST_F(TreeTest, AnchorsOutsideTheJournalAreRefused) {
  Tree tree(Origin(root), "run", 2);
  std::string first = tree.anchor();
  for (const char* name : {"1", "2", "3"}) {
    dir.write(name, name);
    tree.current();
  }
  EXPECT_EQ(tree.changesSince(first), std::nullopt);  // older than the kept records
  Tree other(Origin(root), "other-run", 2);
  EXPECT_EQ(other.changesSince(tree.anchor()), std::nullopt);
  EXPECT_TRUE(tree.changesSince(tree.anchor()));
}

}  // namespace
}  // namespace NorvaneDaemon
