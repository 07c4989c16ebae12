/*
 * Checks the item that LocalItem makes from a template and a given identifier: what it takes over,
 * what it replaces and what it leaves out. RecordingTemplateItem plays the template; its
 * implemented set says which optional members it offers, and its reads list shows which members
 * were asked for. Reading happens only during construction, after which the item answers from its
 * own values.
 */
#include "items/local_item.h"

#include <gmock/gmock.h>

#include "support/recording_template_item.h"

namespace NorvaneFiles {
namespace {

using ::testing::IsEmpty;
using testing::RecordingTemplateItem;

// Differs from the identifiers used for the templates, so a check can tell where the item's
// identifier came from.
const NSFileProviderItemIdentifier kGiven("given-identifier");

// An unknown identifier is reported as a failure, and plain data is returned so that the table can
// go on without dereferencing an empty optional.
UTType registered(const char* identifier) {
  auto type = UTType::withIdentifier(identifier);
  if (!type) ADD_FAILURE() << identifier << " is not registered";
  return type.value_or(UTType::data());
}

TEST(LocalItemTest, TypeAndFlagsFollowTheTemplateType) {
  struct Case {
    const char* label;
    const char* templateType;  // nullptr: the template does not implement contentType
    const char* expectedType;
    unsigned long flags;
  };
  // Only public.folder gets the folder flags, 7. Being a directory is not enough: packages,
  // application bundles and public.directory itself get 6, like files.
  const Case cases[] = {
      {"folder", "public.folder", "public.folder", 7},
      {"no type, though the template describes a folder", nullptr, "public.data", 6},
      {"package, a directory but no folder", "com.apple.package", "com.apple.package", 6},
      {"application bundle, a package", "com.apple.application-bundle",
       "com.apple.application-bundle", 6},
      {"directory, the folder type's supertype", "public.directory", "public.directory", 6},
      {"data", "public.data", "public.data", 6},
      {"pdf", "com.adobe.pdf", "com.adobe.pdf", 6},
  };
  // The package case means something only while the registry keeps packages directories.
  ASSERT_TRUE(UTType::package().conformsTo(UTType::directory()));
  for (const Case& c : cases) {
    RecordingTemplateItem itemTemplate;  // describes a folder unless told otherwise
    // Without a type in the row, the template keeps its folder type but does not offer it. The
    // item must then be plain data with flags 6, not a folder.
    if (c.templateType) {
      itemTemplate.implemented = {ItemMember::contentType};
      itemTemplate.type = registered(c.templateType);
    }
    LocalItem item(itemTemplate, kGiven);
    EXPECT_EQ(item.contentType().identifier(), c.expectedType) << c.label;
    EXPECT_EQ(item.fileSystemFlags().rawValue, c.flags) << c.label;
    EXPECT_EQ(item.capabilities().rawValue, 43u) << c.label;
  }
}

TEST(LocalItemTest, SizeOnlyWhereTheTemplateImplementsIt) {
  struct Case {
    const char* label;
    bool implemented;
    std::optional<std::int64_t> templateSize;
    std::optional<std::int64_t> expected;
  };
  // Zero is a size and must not be taken for a missing one. In the last row the template holds 512
  // without implementing the member, so that number must not come through.
  const Case cases[] = {
      {"a size", true, 512, 512},
      {"a size of zero", true, 0, 0},
      {"implemented but absent", true, std::nullopt, std::nullopt},
      {"not implemented", false, 512, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingTemplateItem itemTemplate;
    if (c.implemented) itemTemplate.implemented = {ItemMember::documentSize};
    itemTemplate.size = c.templateSize;
    LocalItem item(itemTemplate, kGiven);
    // The item offers a size in every row. That there is none shows only in the empty value, not
    // in respondsTo.
    EXPECT_TRUE(item.respondsTo(ItemMember::documentSize)) << c.label;
    EXPECT_EQ(item.documentSize(), c.expected) << c.label;
  }
}

TEST(LocalItemTest, TheGivenIdentifierWinsOverTheTemplatesOwn) {
  RecordingTemplateItem itemTemplate;
  itemTemplate.identifier = "template-own";
  // The root as parent is passed on as it is; only the item's own identifier is replaced.
  itemTemplate.parent = NSFileProviderRootContainerItemIdentifier.rawValue();
  // A letter outside ASCII and a space show that the name is copied unchanged.
  itemTemplate.name = "Übersicht 2024.numbers";
  LocalItem item(itemTemplate, kGiven);
  EXPECT_EQ(item.itemIdentifier(), kGiven);
  EXPECT_EQ(item.parentItemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(item.filename(), "Übersicht 2024.numbers");
}

TEST(LocalItemTest, HasNoDatesAndTheVersionOfEveryItem) {
  RecordingTemplateItem itemTemplate;  // with dates, flags and a version of its own
  // The template offers everything, dates included, so a missing date is the choice of LocalItem
  // and not a gap in the template.
  itemTemplate.implemented = testing::allOptionalMembers();
  LocalItem item(itemTemplate, kGiven);
  EXPECT_FALSE(item.respondsTo(ItemMember::creationDate));
  EXPECT_FALSE(item.respondsTo(ItemMember::contentModificationDate));
  for (ItemMember member :
       {ItemMember::contentType, ItemMember::documentSize, ItemMember::capabilities,
        ItemMember::fileSystemFlags, ItemMember::itemVersion}) {
    EXPECT_TRUE(item.respondsTo(member)) << static_cast<int>(member);
  }
  ASSERT_NE(item.itemVersion(), nullptr);
  // The one character "1" in both parts, in place of the version that the template offers.
  EXPECT_EQ(item.itemVersion()->contentVersion, "\x31");
  EXPECT_EQ(item.itemVersion()->metadataVersion, "\x31");
  EXPECT_EQ(item.capabilities().rawValue, 43u);
}

TEST(LocalItemTest, ReadsOnlyPlaceNameAndTheImplementedTypeAndSize) {
  struct Case {
    const char* label;
    std::set<ItemMember> implemented;
    // In the order in which they must happen. The lists are compared as wholes, so a repeated,
    // additional or reordered read fails.
    std::vector<std::string> reads;
  };
  // Parent and name are read in each case, type and size only where implemented. Dates, flags,
  // capabilities, version and the template's own identifier are not read even when all optional
  // members are there.
  const Case cases[] = {
      {"nothing optional", {}, {"parentItemIdentifier", "filename"}},
      {"every optional member",
       testing::allOptionalMembers(),
       {"parentItemIdentifier", "filename", "contentType", "documentSize"}},
      {"the size only",
       {ItemMember::documentSize},
       {"parentItemIdentifier", "filename", "documentSize"}},
  };
  for (const Case& c : cases) {
    RecordingTemplateItem itemTemplate;
    itemTemplate.implemented = c.implemented;
    LocalItem item(itemTemplate, kGiven);
    EXPECT_EQ(itemTemplate.reads, c.reads) << c.label;
    // The finished item answers from what it stored, not from the template.
    itemTemplate.reads.clear();
    (void)item.contentType();
    (void)item.documentSize();
    (void)item.filename();
    EXPECT_THAT(itemTemplate.reads, IsEmpty()) << c.label;
  }
}

}  // namespace
}  // namespace NorvaneFiles
