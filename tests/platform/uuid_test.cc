/*
 * Draws a hundred UUIDs and checks the form of each text, that asking again gives the same text,
 * and that none repeats.
 */
#include "platform/uuid.h"

#include <gmock/gmock.h>
#include <set>

namespace NorvaneFiles {
namespace {

TEST(UUIDTest, RandomUpperCaseTextThatIsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID uuid;
    std::string text = uuid.uuidString();
    // Version 4, variant 10xx.
    EXPECT_THAT(text, ::testing::MatchesRegex(
                          "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(uuid.uuidString(), text) << "one UUID, one text";
    seen.insert(text);
  }
  // The set drops duplicates, so any repeat would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace NorvaneFiles
