/*
 * Checks how the daemon's JSON becomes items: the translation of identifiers in both directions,
 * the decoding of one value by Item::make, and that of a whole list by items(). Values that do not
 * describe an item give a null pointer or are left out of the list, and an unusable "size" or
 * "created" counts as absent. The values go through parseJSON first, so the tables also cover how
 * the reader treats unusual numbers.
 */
#include "items/item.h"

#include <gmock/gmock.h>

#include "items/identifiers.h"
#include "items/item_traits.h"
#include "platform/json.h"

namespace NorvaneFiles {
namespace {

// The array around the text lets plain values such as null be passed just like objects. The parsed
// value is gone when this returns, so the item must hold copies of all that the tests read from it
// later.
std::shared_ptr<const Item> itemFrom(const std::string& text) {
  json::value value = parseJSON("[" + text + "]");
  return Item::make(&value.as_array()[0]);
}

TEST(IdentifiersTest, OnlyTheRootIsTranslated) {
  EXPECT_EQ(identifier("root"), NSFileProviderRootContainerItemIdentifier);
  // The comparison is exact: "Root" is an identifier like any other, and so is the empty string.
  EXPECT_EQ(identifier("Root").rawValue(), "Root");
  EXPECT_EQ(identifier("").rawValue(), "");
  EXPECT_EQ(daemonID(identifier("root")), "root");
  EXPECT_EQ(daemonID(NSFileProviderItemIdentifier("42")), "42");
  // The working set has no counterpart on the daemon's side, so its identifier goes through as
  // plain text.
  EXPECT_EQ(daemonID(NSFileProviderWorkingSetContainerItemIdentifier),
            "NSFileProviderWorkingSetContainerItemIdentifier");
}

TEST(ItemTest, TheRootFolder) {
  auto item = itemFrom(R"({"id": "root", "parent": "root", "name": "Tree"})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->itemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(item->parentItemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(item->contentType(), UTType::folder());
  // With no "size" and no "created" in the object, the size and both dates are absent rather than
  // zero.
  EXPECT_EQ(item->documentSize(), std::nullopt);
  EXPECT_EQ(item->creationDate(), std::nullopt);
  EXPECT_EQ(item->contentModificationDate(), std::nullopt);
  EXPECT_EQ(item->fileSystemFlags().rawValue, 7u);
  EXPECT_EQ(item->capabilities().rawValue, 43u);
}

TEST(ItemTest, AFileWithTypeSizeDatesAndVersion) {
  auto item = itemFrom(
      R"({"id": "17", "parent": "root", "name": "report.pdf", "size": 512, "created": 90.5, "x": 1})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->itemIdentifier().rawValue(), "17");
  EXPECT_EQ(item->parentItemIdentifier(), NSFileProviderRootContainerItemIdentifier);
  EXPECT_EQ(item->filename(), "report.pdf");
  EXPECT_EQ(item->contentType().identifier(), "com.adobe.pdf");
  EXPECT_EQ(item->documentSize(), 512);
  EXPECT_EQ(item->creationDate(), dateFromSecondsSince1970(90.5));
  // The single "created" value serves as both dates, and the half second is kept.
  EXPECT_EQ(item->contentModificationDate(), dateFromSecondsSince1970(90.5));
  EXPECT_EQ(item->fileSystemFlags().rawValue, 6u);
  EXPECT_EQ(item->capabilities().rawValue, 43u);
  ASSERT_TRUE(item->itemVersion());
  // The one character "1", the same for content and metadata.
  EXPECT_EQ(item->itemVersion()->contentVersion, "\x31");
  EXPECT_EQ(item->itemVersion()->metadataVersion, "\x31");
  EXPECT_EQ(item->itemVersion(), firstVersion());
}

// Whether an object makes a file or a folder, and of which type, from "size" and the name.
TEST(ItemTest, SizeDecidesFileOrFolderAndTheExtensionTheType) {
  struct Case {
    const char* name;
    const char* size;  // JSON text, or nullptr for no "size"
    // Also tells file from folder: the loop expects flags 6 where a size is given here and 7 where
    // it is not.
    std::optional<std::int64_t> documentSize;
    const char* type;
  };
  // Only a whole number that fits 64 bits is a size, so 12.0 counts as 12, while 12.5 and 1e30
  // leave a folder, whatever the name ends in. For files the last extension decides, in either
  // case of letters: archive.tar.gz is gzip, PHOTO.JPG a JPEG. Names without a known extension,
  // .profile and "trailing." among them, are plain data. A negative size is kept as it is.
  const Case cases[] = {
      {"report.pdf", nullptr, std::nullopt, "public.folder"},
      {"empty.txt", "0", 0, "public.plain-text"},
      {"a.pdf", "12.5", std::nullopt, "public.folder"},
      {"a.pdf", "\"12\"", std::nullopt, "public.folder"},
      {"a.pdf", "null", std::nullopt, "public.folder"},
      {"a.pdf", "true", std::nullopt, "public.folder"},
      {"a.pdf", "1e30", std::nullopt, "public.folder"},
      {"a.pdf", "12.0", 12, "com.adobe.pdf"},
      {"PHOTO.JPG", "3", 3, "public.jpeg"},
      {"archive.tar.gz", "3", 3, "org.gnu.gnu-zip-archive"},
      {"notes", "3", 3, "public.data"},
      {"data.unknownext", "3", 3, "public.data"},
      {".profile", "3", 3, "public.data"},
      {"trailing.", "3", 3, "public.data"},
      {"big.bin", "9223372036854775807", INT64_MAX, "public.data"},
      {"neg.bin", "-5", -5, "public.data"},
  };
  for (const Case& c : cases) {
    // The name goes into the JSON text without escaping, so names in the table must not contain
    // quotes or backslashes.
    std::string text = std::string(R"({"id": "1", "parent": "root", "name": ")") + c.name + "\"";
    if (c.size) text += std::string(", \"size\": ") + c.size;
    text += "}";
    auto item = itemFrom(text);
    ASSERT_TRUE(item) << text;
    EXPECT_EQ(item->documentSize(), c.documentSize) << text;
    EXPECT_EQ(item->contentType().identifier(), c.type) << text;
    // Asks whether a size is present, not whether it is above zero: empty.txt with size 0 is still
    // a file with flags 6.
    EXPECT_EQ(item->fileSystemFlags().rawValue, c.documentSize ? 6u : 7u) << text;
  }
}

TEST(ItemTest, CreatedIsADateOnlyWhenItIsANumber) {
  struct Case {
    const char* created;
    // Empty where no date may result. A 0 here is a real date, the start of 1970.
    std::optional<double> seconds;
  };
  // A number past the double range reads as infinity, and 0 with a huge exponent as NaN (the
  // JSON reader's arithmetic): neither is a date.
  const Case cases[] = {{"0", 0.0},     {"-1.25", -1.25}, {"1700000000", 1700000000.0},
                        {"\"90\"", {}}, {"null", {}},     {"false", {}},
                        {"1e400", {}},  {"-1e400", {}},   {"0e908", {}}};
  for (const Case& c : cases) {
    auto item = itemFrom(std::string(R"({"id":"1","parent":"root","name":"n","created":)") +
                         c.created + "}");
    ASSERT_TRUE(item) << c.created;
    std::optional<Date> expected;
    if (c.seconds) expected = dateFromSecondsSince1970(*c.seconds);
    EXPECT_EQ(item->creationDate(), expected) << c.created;
    EXPECT_EQ(item->contentModificationDate(), expected) << c.created;
  }
}

TEST(ItemTest, ObjectsWithoutStringIdParentAndNameMakeNoItem) {
  // The first five each spoil one required member, by a wrong type, by null or by leaving it out.
  // The last three are not objects at all.
  const char* cases[] = {
      R"({"id": 5, "parent": "root", "name": "n"})",
      R"({"id": "5", "name": "n"})",
      R"({"id": "5", "parent": "root"})",
      R"({"id": "5", "parent": null, "name": "n"})",
      R"({"id": "5", "parent": "root", "name": ["n"]})",
      R"(["5", "root", "n"])",
      R"("5")",
      R"(null)",
  };
  for (const char* text : cases) EXPECT_EQ(itemFrom(text), nullptr) << text;
  // make takes a pointer, and null is a valid argument that yields no item.
  EXPECT_EQ(Item::make(nullptr), nullptr);
}

TEST(ItemsTest, KeepsTheItemsThatDecodeInOrder) {
  // The number 5 is no object, and X has neither parent nor name. Both are skipped without ending
  // the list, so B still follows A.
  json::object answer = parseJSON(R"({"items": [
      {"id": "A", "parent": "root", "name": "a"}, 5, {"id": "X"},
      {"id": "B", "parent": "A", "name": "b", "size": 1}]})")
                            .as_object();
  auto list = items(answer);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->itemIdentifier().rawValue(), "A");
  EXPECT_EQ(list[1]->itemIdentifier().rawValue(), "B");
  EXPECT_EQ(list[1]->parentItemIdentifier().rawValue(), "A");

  // A missing "items", or one that is not an array, gives an empty list rather than an error, even
  // if items stand under another name.
  for (const char* text : {R"({"items": {"id": "A"}})", R"({})", R"({"items": null})",
                           R"({"other": [{"id": "A", "parent": "root", "name": "a"}]})"}) {
    EXPECT_TRUE(items(parseJSON(text).as_object()).empty()) << text;
  }
  // The second argument names the member to read, and this answer has no "other".
  EXPECT_EQ(items(answer, "other").size(), 0u);
}

TEST(ItemTraitsTest, CapabilitiesAndFlags) {
  // Capabilities do not depend on the kind of item; only the flags do, 7 for a folder and 6 for a
  // file.
  for (bool folder : {true, false}) EXPECT_EQ(itemCapabilities(folder).rawValue, 43u);
  EXPECT_EQ(itemFlags(true).rawValue, 7u);
  EXPECT_EQ(itemFlags(false).rawValue, 6u);
}

}  // namespace
}  // namespace NorvaneFiles
