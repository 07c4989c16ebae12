#include "platform/ut_type.h"

#include <gmock/gmock.h>

namespace NorvaneFiles {
namespace {

TEST(UTTypeTest, ExtensionsFindTheirTypeAmongDataTypesWhateverTheirCase) {
  struct Case {
    const char* extension;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"pdf", "com.adobe.pdf"},     {"PDF", "com.adobe.pdf"},
      {"Jpeg", "public.jpeg"},      {"md", "net.daringfireball.markdown"},
      {"unknownext", std::nullopt}, {"", std::nullopt},
      {"app", std::nullopt},  // an application bundle is a directory, not data
  };
  for (const Case& c : cases) {
    auto type = UTType::withFilenameExtension(c.extension, UTType::data());
    std::optional<std::string> identifier;
    if (type) identifier = type->identifier();
    EXPECT_EQ(identifier, c.identifier) << c.extension;
  }
}

TEST(UTTypeTest, ConformanceFollowsSupertypesTransitively) {
  const UTType jpeg = *UTType::withIdentifier("public.jpeg");
  EXPECT_TRUE(jpeg.conformsTo(jpeg));
  EXPECT_TRUE(jpeg.conformsTo(*UTType::withIdentifier("public.image")));
  EXPECT_TRUE(jpeg.conformsTo(UTType::data()));
  EXPECT_TRUE(jpeg.conformsTo(*UTType::withIdentifier("public.item")));
  EXPECT_FALSE(jpeg.conformsTo(UTType::folder()));
  EXPECT_FALSE(UTType::data().conformsTo(jpeg));

  EXPECT_TRUE(UTType::folder().conformsTo(UTType::directory()));
  EXPECT_TRUE(UTType::package().conformsTo(UTType::directory()));
  EXPECT_FALSE(UTType::package().conformsTo(UTType::folder()));
}

TEST(UTTypeTest, TheSameTypeIsEqualHoweverItWasFound) {
  const UTType byExtension = *UTType::withFilenameExtension("TXT", UTType::data());
  const UTType copy = byExtension;
  EXPECT_EQ(copy, *UTType::withIdentifier("public.plain-text"));
  EXPECT_EQ(copy.identifier(), "public.plain-text");
  EXPECT_EQ(UTType::folder(), *UTType::withIdentifier("public.folder"));
  EXPECT_FALSE(UTType::folder() == UTType::package());
  EXPECT_FALSE(UTType::folder() == UTType::directory());
  EXPECT_EQ(UTType::withIdentifier("public.nothing"), std::nullopt);
}

}  // namespace
}  // namespace NorvaneFiles
