// The content cache on the disk: the range record's format, its persistence through the store,
// what a run that ended at any moment leaves, the lock, the anchor and drops.
#include "mount/range_record.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "mount/content_store.h"
#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

using mount::ByteRanges;
using mount::ContentStore;
using mount::RangeRecord;
using ::testing::HasSubstr;

// Fills present one range at a time through insert and checks nothing against the size, so the
// caller must pass ranges that fit it.
RangeRecord recordOf(std::string identifier, std::int64_t size,
                     std::initializer_list<mount::ByteRange> ranges) {
  RangeRecord record{std::move(identifier), size, {}};
  for (auto range : ranges) record.present.insert(range);
  return record;
}

// The quote and the newline in the identifier make the round trip depend on escaping. The last
// range ends at 1000, the size itself, which is allowed because an end is exclusive. A size of 0
// with no ranges is a valid record too.
TEST(RangeRecordTest, EncodesAndDecodesEveryRange) {
  RangeRecord record = recordOf("id \"with\"\nodd bytes", 1000, {{0, 10}, {20, 30}, {990, 1000}});
  EXPECT_EQ(mount::decodeRecord(mount::encodeRecord(record)), record);
  EXPECT_EQ(mount::decodeRecord(mount::encodeRecord(recordOf("empty", 0, {}))),
            recordOf("empty", 0, {}));
}

TEST(RangeRecordTest, RefusesWhatIsNotARecord) {
  // The texts with a named fault are otherwise well formed, so each one tests a single rule. In
  // the out of order case, [5,8] and [0,2] both fit the size of 10, and only their order is
  // refused.
  const char* texts[] = {
      "",
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[0,5]",  // cut short, as a torn write leaves it
      "[]",
      "{\"size\":10,\"ranges\":[]}",                          // no identifier
      "{\"id\":\"a\",\"ranges\":[]}",                         // no size
      "{\"id\":\"a\",\"size\":-1,\"ranges\":[]}",             // negative size
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[0,11]]}",       // past the size
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[5,5]]}",        // empty range
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[5,8],[0,2]]}",  // out of order
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[0,2,3]]}",      // not a pair
      "{\"id\":\"a\",\"size\":10,\"ranges\":[[0,2.5]]}",      // not a whole number
      "{\"id\":7,\"size\":10,\"ranges\":[]}",                 // identifier not a string
  };
  for (const char* text : texts) EXPECT_EQ(mount::decodeRecord(text), std::nullopt) << text;
}

// A dot becomes %2E and a slash %2F, so an identifier such as "../a/b" names one file inside the
// folder and not a path out of it.
TEST(RangeRecordTest, FileNamesKeepOnlySafeCharacters) {
  EXPECT_EQ(mount::cacheFileName("abc-123_X"), "abc-123_X");
  EXPECT_EQ(mount::cacheFileName("../a/b"), "%2E%2E%2Fa%2Fb");
  EXPECT_EQ(mount::cacheFileName(""), "%");
  std::string longer(400, 'x');
  // The two long identifiers share their first 400 characters, so a name made by cutting alone
  // would be the same for both and let one item take the other's files. The bound of 200 leaves
  // room for suffixes such as ".ranges.tmp".
  std::string name = mount::cacheFileName(longer);
  EXPECT_LE(name.size(), 200u);
  EXPECT_NE(name, mount::cacheFileName(longer + "y"));
}

// A store opened on "cache" stands for one run of the mount, and closing it ends the run. The
// folder belongs to the fixture, so it outlives the stores a test makes.
class ContentStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path items() const { return folder.path() / "cache" / "items"; }
  TempDir folder;
};

TEST_F(ContentStoreTest, KeepsRecordsAcrossRuns) {
  RangeRecord record = recordOf("item-1", 100, {{0, 50}});
  {
    ContentStore store(folder.path() / "cache");
    store.openData("item-1", 100);
    store.saveRecord(record);
  }
  // The first store had to be gone before this one opens, since its lock would refuse a second.
  ContentStore again(folder.path() / "cache");
  EXPECT_EQ(again.record("item-1"), record);
  EXPECT_EQ(again.record("item-2"), std::nullopt);
  // No content was written, yet the file has its full 100 bytes. Its length says nothing of what
  // is present; that is known from the record's ranges.
  EXPECT_EQ(std::filesystem::file_size(items() / "item-1.data"), 100u);
}

TEST_F(ContentStoreTest, ARunEndedWhileWritingARecordLeavesTheOldOne) {
  RangeRecord old = recordOf("item-1", 100, {{0, 50}});
  {
    ContentStore store(folder.path() / "cache");
    store.openData("item-1", 100);
    store.saveRecord(old);
  }
  // Ended before the rename: the new record is a torn temporary file beside the old one.
  folder.write("cache/items/item-1.ranges.tmp", "{\"id\":\"item-1\",\"size\":100,\"ranges\":[[0,1");
  ContentStore again(folder.path() / "cache");
  EXPECT_EQ(again.record("item-1"), old);
  EXPECT_FALSE(std::filesystem::exists(items() / "item-1.ranges.tmp"));
}

TEST_F(ContentStoreTest, DataWithoutAUsableRecordIsRemoved) {
  {
    ContentStore store(folder.path() / "cache");
    store.openData("torn", 100);
    store.openData("unrecorded", 100);
    store.openData("other", 100);
    store.saveRecord(recordOf("someone else", 100, {{0, 10}}));
  }
  folder.write("cache/items/torn.ranges", "{\"id\":\"torn\",");
  // This record decodes well but names "someone else", so under the file name of "other" it must
  // not vouch for that item's data.
  std::filesystem::rename(items() / "someone%20else.ranges", items() / "other.ranges");
  ContentStore again(folder.path() / "cache");
  for (const char* name : {"torn", "unrecorded", "other"}) {
    EXPECT_EQ(again.record(name), std::nullopt) << name;
    EXPECT_FALSE(std::filesystem::exists(items() / (std::string(name) + ".data"))) << name;
  }
}

TEST_F(ContentStoreTest, OneMountAtATimeAndStagingEmptiedAtStart) {
  {
    ContentStore store(folder.path() / "cache");
    // Written while the store is open, after its own start has passed, so it is the next start
    // that has to clear it.
    folder.write("cache/staging/left-over", "bytes of a fetch that ended with its run");
    try {
      ContentStore second(folder.path() / "cache");
      ADD_FAILURE() << "a second store opened the same folder";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("is in use by another mount"));
    }
  }
  ContentStore again(folder.path() / "cache");
  EXPECT_TRUE(std::filesystem::is_empty(again.stagingFolder()));
}

TEST_F(ContentStoreTest, TheAnchorAndDrops) {
  ContentStore store(folder.path() / "cache");
  EXPECT_EQ(store.anchor(), std::nullopt);
  store.setAnchor(NSFileProviderSyncAnchor{"anchor\n1"});
  EXPECT_EQ(store.anchor(), NSFileProviderSyncAnchor{"anchor\n1"});

  for (const char* name : {"a", "b"}) {
    store.openData(name, 10);
    store.saveRecord(recordOf(name, 10, {{0, 10}}));
  }
  // A drop takes the record and the data of one item and leaves its neighbour "b" alone.
  store.drop("a");
  EXPECT_EQ(store.record("a"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(items() / "a.data"));
  EXPECT_NE(store.record("b"), std::nullopt);

  // Unlike drop, this takes the anchor as well, and it leaves no file of any kind among the items.
  store.dropAll();
  EXPECT_EQ(store.record("b"), std::nullopt);
  EXPECT_EQ(store.anchor(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(items()));
}

TEST_F(ContentStoreTest, RefusesAFolderThatIsAFile) {
  folder.write("cache", "not a folder");
  EXPECT_THROW(ContentStore(folder.path() / "cache"), std::runtime_error);
}

}  // namespace
}  // namespace NorvaneFiles::testing
