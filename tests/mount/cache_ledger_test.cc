// The cache's ledger: the bytes held stay the sum of its entries whatever comes in which order,
// a record read at start never overwrites what this run noted, and the order of eviction is the
// order of last opening, with the times an earlier run recorded taken in.
#include "mount/cache_ledger.h"

#include <gtest/gtest.h>

namespace NorvaneFiles::testing {
namespace {

using mount::CacheLedger;

std::vector<std::string> stemsOf(const std::vector<CacheLedger::Candidate>& candidates) {
  std::vector<std::string> stems;
  for (const auto& candidate : candidates) stems.push_back(candidate.stem);
  return stems;
}

TEST(CacheLedgerTest, TheBytesHeldAreTheSumOfTheEntries) {
  CacheLedger ledger;
  ledger.made("a", "A");
  ledger.update("a", "A", 4096, 10000, 4000);
  ledger.found("b", CacheLedger::Entry{"B", 8192, 8192, 8192, 1});
  ledger.update("a", "A", 12288, 10000, 10000);                      // grew
  ledger.found("a", CacheLedger::Entry{"A", 4096, 10000, 4000, 1});  // older: not taken
  ledger.opened("c", 5);                                             // opened, nothing held yet
  EXPECT_EQ(ledger.allocated(), 12288 + 8192);
  CacheLedger::Totals totals = ledger.totals();
  EXPECT_EQ(totals.allocated, ledger.allocated());
  EXPECT_EQ(totals.materialized, 2);
  EXPECT_EQ(totals.partial, 0);
  ledger.dropped("a");
  ledger.dropped("never");
  EXPECT_EQ(ledger.allocated(), 8192);
  EXPECT_EQ(ledger.totals().allocated, 8192);
  ledger.clear();
  EXPECT_EQ(ledger.allocated(), 0);
  EXPECT_EQ(ledger.totals().materialized, 0);
}

TEST(CacheLedgerTest, OldestOpenedFirstWithTheTimesAnEarlierRunRecorded) {
  CacheLedger ledger;
  ledger.openedBefore({{"B", 50}, {"C", 1}});
  ledger.found("a", CacheLedger::Entry{"A", 4096, 1, 1, 10});
  ledger.found("b", CacheLedger::Entry{"B", 4096, 1, 1, 20});  // recorded later: 50
  ledger.found("c", CacheLedger::Entry{"C", 4096, 1, 1, 30});  // recorded earlier: the file's 30
  ledger.update("d", "D", 4096, 1, 1);                         // this run, never opened
  ledger.opened("a", 100);
  ledger.made("e", "E");  // files made, nothing held: no candidate
  EXPECT_EQ(stemsOf(ledger.oldestFirst()), (std::vector<std::string>{"d", "c", "b", "a"}));
}

}  // namespace
}  // namespace NorvaneFiles::testing
