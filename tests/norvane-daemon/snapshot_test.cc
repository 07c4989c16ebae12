/*
 * Builds small snapshots by hand, with no disk behind them, and checks what is derived from them:
 * an entry's JSON object, the names on the way down from the root, and the difference between two
 * snapshots. Entries are made first and then tied together by snapshotOf(), which fills both the
 * entries map and the children lists. The difference takes the older snapshot first and answers
 * with ids.
 */
#include "snapshot.h"

#include <gmock/gmock.h>

namespace NorvaneDaemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The remaining fields keep Entry's defaults, so two entries made alike count as unchanged and a
// test sets only the field it is about.
Entry folder(std::string id, std::string parent, std::string name) {
  Entry entry;
  entry.id = std::move(id);
  entry.parent = std::move(parent);
  entry.name = std::move(name);
  return entry;
}

Entry file(std::string id, std::string parent, std::string name, std::int64_t size) {
  Entry entry = folder(std::move(id), std::move(parent), std::move(name));
  entry.isFile = true;
  entry.size = size;
  return entry;
}

// Children stay in the order the entries are given in; nothing is sorted by name here.
Snapshot snapshotOf(std::vector<Entry> entries) {
  Snapshot snapshot;
  snapshot.entries.emplace(kRootID, folder(kRootID, kRootID, "origin"));
  // operator[] makes the empty list, so a folder that holds nothing has one too.
  snapshot.children[kRootID];
  for (Entry& entry : entries) {
    if (!entry.isFile) snapshot.children[entry.id];
    // Has to come before the emplace below, which moves the entry's strings away.
    snapshot.children[entry.parent].push_back(entry.id);
    snapshot.entries.emplace(entry.id, std::move(entry));
  }
  return snapshot;
}

TEST(SnapshotTest, ItemObjectsGiveSizeForFilesOnly) {
  Entry report = file("12", "root", "report.pdf", 512);
  report.created = 90.5;
  EXPECT_EQ(itemObject(report), (json::object{{"id", "12"},
                                              {"parent", "root"},
                                              {"name", "report.pdf"},
                                              {"size", 512},
                                              {"created", 90.5}}));
  EXPECT_FALSE(itemObject(folder("13", "root", "docs")).contains("size"));
}

TEST(SnapshotTest, NamesFromRootFollowTheParents) {
  Snapshot snapshot =
      snapshotOf({folder("2", "root", "a"), folder("3", "2", "b"), file("4", "3", "c.txt", 1)});
  EXPECT_THAT(snapshot.namesFromRoot(snapshot.entries.at("4")), ElementsAre("a", "b", "c.txt"));
  // The root's own name, "origin", is not part of the result.
  EXPECT_THAT(snapshot.namesFromRoot(snapshot.entries.at(kRootID)), IsEmpty());
}

TEST(SnapshotTest, DifferenceReportsEachKindOfChange) {
  Snapshot before = snapshotOf({folder("2", "root", "docs"), file("3", "2", "a.txt", 5),
                                file("4", "root", "b.txt", 5), file("5", "root", "c.txt", 5),
                                file("6", "root", "same.txt", 5)});
  Entry modified = file("5", "root", "c.txt", 5);
  modified.modifiedNanos = 1;
  Snapshot after =
      snapshotOf({folder("2", "root", "docs"), file("3", "root", "a.txt", 5),  // moved out of docs
                  file("7", "2", "new.txt", 1),                                // created
                  modified,                            // same size, new time
                  file("6", "root", "same.txt", 5)});  // untouched; 4 deleted
  // 3 has a new parent, 7 is new and 5 has a new time, while 4 is gone. A move is one update under
  // the same id, not a deletion and a creation.
  SnapshotDifference changed = difference(before, after);
  EXPECT_THAT(changed.updated, ::testing::UnorderedElementsAre("3", "7", "5"));
  EXPECT_THAT(changed.deleted, ElementsAre("4"));
}

TEST(SnapshotTest, ANewFolderIsReportedBeforeWhatItHolds) {
  Snapshot before = snapshotOf({});
  Snapshot after =
      snapshotOf({folder("2", "root", "a"), folder("3", "2", "b"), file("4", "3", "c.txt", 1)});
  // ElementsAre, since the order matters: whoever applies the list in turn has each folder before
  // its contents.
  EXPECT_THAT(difference(before, after).updated, ElementsAre("2", "3", "4"));
}

TEST(SnapshotTest, AFolderWhoseOwnTimesMoveIsNotChanged) {
  Entry docs = folder("2", "root", "docs");
  // docs is copied into the snapshot, so the change below leaves this one as it was.
  Snapshot before = snapshotOf({docs});
  docs.modifiedNanos = 99;  // an entry was added or removed inside it
  Snapshot after = snapshotOf({docs});
  EXPECT_THAT(difference(before, after).updated, IsEmpty());
}

}  // namespace
}  // namespace NorvaneDaemon
