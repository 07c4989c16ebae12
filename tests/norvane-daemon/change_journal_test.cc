/*
 * Pins down how a journal of bounded length answers a client that comes back with an anchor, the
 * instance and position it was given earlier. Each test records changes, then asks for those after
 * an anchor and compares the answer or expects a refusal. An empty list and no list are different
 * answers: the first says nothing has changed since, the second that the journal cannot tell.
 */
#include "change_journal.h"

#include <gmock/gmock.h>

namespace NorvaneDaemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

ChangeRecord updated(std::string id) { return {std::move(id), Change::updated}; }
ChangeRecord deleted(std::string id) { return {std::move(id), Change::deleted}; }

TEST(ChangeJournalTest, AnchorsNameTheInstanceAndThePosition) {
  ChangeJournal journal("run1", 10);
  EXPECT_EQ(journal.anchor(), "run1:0");
  journal.record("5", Change::updated);
  journal.record("6", Change::deleted);
  EXPECT_EQ(journal.anchor(), "run1:2");
}

TEST(ChangeJournalTest, GivesWhatWasRecordedAfterTheAnchor) {
  ChangeJournal journal("run1", 10);
  journal.record("5", Change::updated);
  // Taken between records, at position 1: item 5, recorded at position 0, lies behind it and must
  // not be given again.
  std::string anchor = journal.anchor();
  journal.record("6", Change::updated);
  journal.record("7", Change::deleted);
  EXPECT_THAT(journal.since(anchor), Optional(ElementsAre(updated("6"), deleted("7"))));
  EXPECT_THAT(journal.since("run1:0"),
              Optional(ElementsAre(updated("5"), updated("6"), deleted("7"))));
  EXPECT_THAT(journal.since(journal.anchor()), Optional(IsEmpty()));
}

TEST(ChangeJournalTest, AnItemChangedTwiceIsReportedOnceWithItsLatestChange) {
  ChangeJournal journal("run1", 10);
  journal.record("5", Change::updated);
  journal.record("6", Change::updated);
  journal.record("5", Change::deleted);
  journal.record("6", Change::updated);
  // Four records shrink to two items: 5 keeps only its deletion, and 6 is given once although both
  // its records say updated.
  EXPECT_THAT(journal.since("run1:0"), Optional(ElementsAre(deleted("5"), updated("6"))));
  // From a later anchor, only the later records count.
  EXPECT_THAT(journal.since("run1:3"), Optional(ElementsAre(updated("6"))));
}

TEST(ChangeJournalTest, RefusesAnchorsItCannotAnswerFor) {
  ChangeJournal journal("run1", 3);
  for (const char* id : {"1", "2", "3", "4", "5"}) journal.record(id, Change::updated);
  // Records 0 and 1 are gone: history is complete only from position 2 on.
  const char* refused[] = {"run1:0", "run1:1",  // older than the journal
                           "run1:6",            // ahead of it
                           "run2:4",            // another run of the daemon
                           "run1",   "",        // malformed
                           "run1:04"};
  for (const char* anchor : refused) EXPECT_EQ(journal.since(anchor), std::nullopt) << anchor;
  // The oldest anchor still accepted: five records less the three held makes 2, and the records at
  // positions 2 to 4 are all there.
  EXPECT_THAT(journal.since("run1:2"),
              Optional(ElementsAre(updated("3"), updated("4"), updated("5"))));
  EXPECT_THAT(journal.since("run1:5"), Optional(IsEmpty()));
}

TEST(ChangeJournalTest, AFreshJournalAcceptsOnlyItsStartingAnchor) {
  ChangeJournal journal("run1", 3);
  // With nothing recorded, 0 is both the oldest and the newest position, so 1 is already ahead and
  // is refused, not answered with an empty list.
  EXPECT_THAT(journal.since("run1:0"), Optional(IsEmpty()));
  EXPECT_EQ(journal.since("run1:1"), std::nullopt);
}

}  // namespace
}  // namespace NorvaneDaemon
