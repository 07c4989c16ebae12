/*
 * Checks lookups in the type table and the conformance relation between types. A lookup by
 * extension is limited to types that conform to a given supertype, so the same extension can
 * succeed under one supertype and fail under another. Unknown identifiers and extensions give an
 * empty optional, not an error.
 */
#include "platform/ut_type.h"

#include <gmock/gmock.h>

namespace NorvaneFiles {
namespace {

// "pdf" is found under public.data but not under public.image, and "PDF" shows that case does not
// matter.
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
    // An assertion and not an expectation, because the optional is dereferenced next.
    ASSERT_TRUE(supertype) << c.supertype;
    auto type = UTType::withFilenameExtension(c.extension, *supertype);
    EXPECT_EQ(type ? std::optional<std::string>(type->identifier()) : std::nullopt, c.type)
        << c.extension << " in " << c.supertype;
  }
}

TEST(UTTypeTest, ConformanceIsTransitiveAndEqualityIsByIdentifier) {
  EXPECT_TRUE(UTType::folder().conformsTo(UTType::directory()));
  EXPECT_TRUE(UTType::package().conformsTo(UTType::directory()));
  // Both conform to directory, but siblings do not conform to each other.
  EXPECT_FALSE(UTType::package().conformsTo(UTType::folder()));
  EXPECT_FALSE(UTType::package() == UTType::folder());
  EXPECT_FALSE(UTType::folder().conformsTo(UTType::data()));
  auto markdown = UTType::withIdentifier("net.daringfireball.markdown");
  ASSERT_TRUE(markdown);
  EXPECT_TRUE(markdown->conformsTo(UTType::data()));  // via plain text and text
  // Conformance includes the type itself.
  EXPECT_TRUE(markdown->conformsTo(*markdown));
  EXPECT_EQ(UTType::withIdentifier("public.folder"), UTType::folder());
  EXPECT_EQ(UTType::withIdentifier("com.example.none"), std::nullopt);
}

}  // namespace
}  // namespace NorvaneFiles
