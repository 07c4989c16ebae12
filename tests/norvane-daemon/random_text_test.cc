/*
 * Checks that randomHex() counts bytes and not characters, so that 32 gives 64 hex digits, and
 * that equalInConstantTime() compares length as well as content.
 */
#include "random_text.h"

#include <gmock/gmock.h>

namespace NorvaneDaemon {
namespace {

TEST(RandomTextTest, GivesHexOfTheWantedLengthAndNeverTheSameTwice) {
  std::string first = randomHex(32);
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(randomHex(32), first);
}

TEST(RandomTextTest, ComparesWholeStrings) {
  struct Case {
    const char* expected;
    const char* given;
    bool equal;
  };
  // A shared prefix or a difference in case alone must not pass as equal.
  const Case cases[] = {
      {"s3cret", "s3cret", true}, {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false}, {"s3cret", "s3crets", false},
      {"s3cret", "", false},      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalInConstantTime(c.expected, c.given), c.equal) << c.expected << " " << c.given;
  }
}

}  // namespace
}  // namespace NorvaneDaemon
