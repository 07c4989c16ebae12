#include "anchor.h"

#include <gmock/gmock.h>

namespace NorvaneDaemon {
namespace {

TEST(AnchorTest, WrittenAnchorsReadBack) {
  for (std::uint64_t position : {std::uint64_t{0}, std::uint64_t{7}, UINT64_MAX}) {
    Anchor anchor{"5f3a", position};
    EXPECT_EQ(parseAnchor(formatAnchor(anchor)), anchor) << formatAnchor(anchor);
  }
  EXPECT_EQ(formatAnchor({"ab", 12}), "ab:12");
}

TEST(AnchorTest, TextNotInTheWrittenFormIsNoAnchor) {
  const char* cases[] = {
      "",                          // empty
      "abc",                       // no position
      ":12",                       // no instance
      "abc:",                      // empty position
      "abc:012",                   // leading zero
      "abc:+12",                   // sign
      "abc:-1",                    // negative
      "abc:1.5",                   // fraction
      "abc:12 ",                   // trailing text
      "abc:18446744073709551616",  // past 64 bits
      "abc:1:2",                   // a second colon
  };
  for (const char* text : cases) EXPECT_EQ(parseAnchor(text), std::nullopt) << text;
}

}  // namespace
}  // namespace NorvaneDaemon
