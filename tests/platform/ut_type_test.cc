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

TEST(UTTypeTest, ExtensionsMapAmongTypesConformingToTheSupertype) {
  struct Case {
    const char* extension;
    const char* supertype;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"pdf", "public.data", "com.adobe.pdf"},
      {"PDF", "public.data", "com.adobe.pdf"},
      {"txt", "public.data", "public.plain-text"},
      {"md", "public.text", "net.daringfireball.markdown"},
      {"jpeg", "public.image", "public.jpeg"},
      {"pdf", "public.image", std::nullopt},
      {"app", "public.data", std::nullopt},  // a bundle is a directory, not data
      {"app", "public.directory", "com.apple.application-bundle"},
      {"nosuchext", "public.data", std::nullopt},
      {"", "public.data", std::nullopt},
  };
  for (const Case& c : cases) {
    auto supertype = UTType::withIdentifier(c.supertype);
    ASSERT_TRUE(supertype) << c.supertype;
    auto type = UTType::withFilenameExtension(c.extension, *supertype);
    EXPECT_EQ(type ? std::optional<std::string>(type->identifier()) : std::nullopt, c.type)
        << c.extension << " in " << c.supertype;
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
