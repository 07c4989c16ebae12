// The cache folder: what a restart trusts of the copies it finds, when a copy's length is
// recorded, and the bound on what the copies hold while they grow.
#include "cache_folder.h"

#include <gmock/gmock.h>
#include <sys/xattr.h>

#include "norvane-daemon/fetcher_fixture.h"
#include "support/patterned.h"

namespace NorvaneDaemon {
namespace {

namespace fs = std::filesystem;
using NorvaneFiles::testing::patterned;
using NorvaneFiles::testing::readFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Writes a file with `bytes` and, unless nothing, `record` as its recorded length.
void writeCopy(const fs::path& path, const std::string& bytes, std::optional<std::string> record) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (record) {
    ASSERT_EQ(::setxattr(path.c_str(), kCompleteAttribute, record->data(), record->size(), 0), 0);
  }
}

// What a daemon may find at start: copies written by one that was killed while extending them,
// or whose record was lost, and what its former layout left. Only a copy that holds all that
// its record promises is kept, cut back to the record; files it did not make are left alone.
TEST(CacheFolderTest, AtStartACopyIsTrustedAsFarAsItsRecordAndNoFurther) {
  const std::string content = patterned(3000);
  struct Case {
    const char* name;
    std::int64_t bytes;                 // in the copy
    std::optional<std::string> record;  // nothing: none
    std::int64_t kept;                  // -1: removed
  };
  const Case cases[] = {
      {"held as recorded", 3000, "3000", 3000},
      {"written past its record", 2500, "1000", 1000},
      {"no record", 2000, std::nullopt, -1},
      {"a record past its bytes", 1000, "2000", -1},
      {"a record past the version's size", 3001, "3001", -1},
      {"a record of nothing", 1000, "0", -1},
      {"a negative record", 1000, "-5", -1},
      {"a record with a leading zero", 1000, "0999", -1},
      {"a record that is no number", 1000, "1000 bytes", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchSetup setup({{"f.bin", content}});
    const fs::path copy = setup.copyOf("f.bin");
    const fs::path cache = setup.cache().path();
    writeCopy(copy, patterned(static_cast<std::size_t>(c.bytes)), c.record);
    // Left by the former layout: copies named with their length, and their temporary files.
    writeCopy(fs::path(copy.string() + ".3000"), content, std::nullopt);
    writeCopy(cache / ".partial-0123abcd", "half", std::nullopt);
    // Not the daemon's.
    writeCopy(cache / "notes.txt", "mine", std::nullopt);
    fs::create_directory(cache / "1-2-3-4-5");

    setup.restart();
    std::vector<std::string> expected = {"notes.txt", "1-2-3-4-5"};
    if (c.kept >= 0) expected.push_back(copy.filename().string());
    EXPECT_THAT(setup.cacheFiles(), UnorderedElementsAreArray(expected));
    if (c.kept < 0) continue;
    EXPECT_EQ(sizeOnDisk(copy), c.kept);
    Told told;
    const std::int64_t written = writtenSoFar();
    std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 0, told);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_WRITTEN(written, 3000 - c.kept);
    EXPECT_EQ(readFile(fetched->copy.path()), content);
  }
}

// A sync that can fail, and that notes what the copy's record said when it was asked to sync.
class WatchedSync final : public NorvaneFiles::FileSync {
 public:
  int syncData(int descriptor) override {
    recordsAtSync.push_back(recordedLength(descriptor).value_or(0));
    if (fails) {
      errno = EIO;
      return -1;
    }
    return FileSync::syncData(descriptor);
  }
  bool fails = false;
  std::vector<std::int64_t> recordsAtSync;
};

// The record never runs ahead of the disk: it is written after the copy's bytes were synced,
// once the fetch has let the copy go, and not at all when the sync fails. A copy with no record
// does not outlive the daemon.
TEST(CacheFolderTest, ACopysLengthIsRecordedOnlyOnceItsBytesAreSynced) {
  const std::string content = patterned(5000);
  WatchedSync sync;
  FetchOptions options;
  options.sync = &sync;
  FetchSetup setup({{"f.bin", content}}, options);
  const fs::path copy = setup.copyOf("f.bin");
  Told told;
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 1000, told);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_THAT(sync.recordsAtSync, IsEmpty()) << "synced before the answer went";
  EXPECT_EQ(recordedLengthOf(copy), std::nullopt);
  fetched.reset();
  EXPECT_THAT(sync.recordsAtSync, ElementsAre(0));
  EXPECT_EQ(recordedLengthOf(copy), 1000);

  // Given again: nothing new to record.
  ASSERT_TRUE(setup.fetch("f.bin", 500, told));
  EXPECT_THAT(sync.recordsAtSync, ElementsAre(0));

  sync.fails = true;
  ASSERT_TRUE(setup.fetch("f.bin", 3000, told));
  EXPECT_THAT(sync.recordsAtSync, ElementsAre(0, 1000));
  EXPECT_EQ(recordedLengthOf(copy), 1000);
  EXPECT_EQ(sizeOnDisk(copy), 3000);

  setup.restart();
  EXPECT_EQ(sizeOnDisk(copy), 1000);
}

// A cache of at most 5 MiB.
FetchOptions boundTo5MiB() {
  FetchOptions options;
  options.maxBytes = 5 * kMiB;
  return options;
}

// The origin's files "a" to "d", 4 MiB each.
std::vector<std::pair<std::string, std::string>> fourFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  for (char name = 'a'; name <= 'd'; ++name) {
    files.emplace_back(std::string(1, name),
                       patterned(static_cast<std::size_t>(4 * kMiB), 0, name));
  }
  return files;
}

// The files of `setup`'s origin that the cache folder holds copies of, with what each holds.
std::map<std::string, std::int64_t> heldCopies(FetchSetup& setup) {
  std::map<std::string, std::int64_t> held;
  for (char name = 'a'; name <= 'd'; ++name) {
    std::int64_t size = sizeOnDisk(setup.copyOf(std::string(1, name)));
    if (size >= 0) held[std::string(1, name)] = size;
  }
  return held;
}

TEST(CacheFolderTest, GrowingCopiesKeepTheMostRecentlyUsedWithinTheBound) {
  FetchSetup setup(fourFiles(), boundTo5MiB());
  struct Step {
    const char* name;
    std::int64_t end;
    std::map<std::string, std::int64_t> held;  // after the fetch
  };
  const Step steps[] = {
      {"a", kMiB, {{"a", kMiB}}},
      {"b", 2 * kMiB, {{"a", kMiB}, {"b", 2 * kMiB}}},
      {"a", 3 * kMiB, {{"a", 3 * kMiB}, {"b", 2 * kMiB}}},  // exactly the bound
      {"c", kMiB, {{"a", 3 * kMiB}, {"c", kMiB}}},          // b was the least recently used
      {"c", 2 * kMiB, {{"a", 3 * kMiB}, {"c", 2 * kMiB}}},
      {"a", kMiB, {{"a", 3 * kMiB}, {"c", 2 * kMiB}}},  // held already: used again, no growth
      {"c", 3 * kMiB, {{"c", 3 * kMiB}}},               // a, though more recent, is in the way
      {"d", 4 * kMiB, {{"d", 4 * kMiB}}},
  };
  for (const Step& step : steps) {
    Told told;
    ASSERT_TRUE(setup.fetch(step.name, step.end, told)) << step.name;
    EXPECT_EQ(heldCopies(setup), step.held) << "after fetching " << step.name << " to " << step.end;
  }
}

// Room is made before an extension writes its bytes, not after; copies in use stay.
TEST(CacheFolderTest, AnExtensionMakesRoomFirstAndLeavesCopiesInUse) {
  FetchSetup setup(fourFiles(), boundTo5MiB());
  Told told;
  ASSERT_TRUE(setup.fetch("a", 2 * kMiB, told));
  ASSERT_TRUE(setup.fetch("b", 2 * kMiB, told));
  std::optional<Fetcher::Fetched> inUse = setup.fetch("c", kMiB, told);
  ASSERT_TRUE(inUse.has_value());

  // d's 4 MiB need the room of a, b and c: a and b go as its first chunk is written, c stays.
  std::vector<std::map<std::string, std::int64_t>> seen;
  auto look = [&](std::int64_t) { seen.push_back(heldCopies(setup)); };
  ASSERT_TRUE(setup.fetch("d", 0, recordingClient(told, look)));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::map<std::string, std::int64_t>{{"c", kMiB}, {"d", kMiB}}));
  EXPECT_EQ(heldCopies(setup), (std::map<std::string, std::int64_t>{{"c", kMiB}, {"d", 4 * kMiB}}));

  // Once let go, c is the least recently used copy in the way of the next.
  inUse.reset();
  ASSERT_TRUE(setup.fetch("a", kMiB, told));
  EXPECT_EQ(heldCopies(setup), (std::map<std::string, std::int64_t>{{"a", kMiB}, {"d", 4 * kMiB}}));
}

TEST(CacheFolderTest, ACopyOfANewVersionReplacesTheOlderVersionsCopyUnlessItIsInUse) {
  const std::string first = patterned(3000);
  FetchSetup setup({{"f.bin", first}});
  Told told;
  std::optional<Fetcher::Fetched> old = setup.fetch("f.bin", 0, told);
  ASSERT_TRUE(old.has_value());
  const fs::path oldCopy = old->copy.path();

  const std::string second = patterned(3001, 0, 'v');
  setup.write("f.bin", second);
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 0, told);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_NE(fetched->copy.path(), oldCopy);
  EXPECT_EQ(readFile(fetched->copy.path()), second);
  EXPECT_EQ(readFile(oldCopy), first) << "removed while in use";
  old.reset();
  fetched.reset();

  // The next copy of a newer version takes the older ones away.
  setup.write("f.bin", patterned(3002, 0, 'w'));
  ASSERT_TRUE(setup.fetch("f.bin", 10, told));
  EXPECT_THAT(setup.cacheFiles(), ElementsAre(setup.copyOf("f.bin").filename()));
}

// Two daemons over one home (one starting while the other stops): the second never cuts, grows
// or removes the first's copies, even one still being written with no record yet; it keeps its
// own apart, for as long as it runs. What a killed one left apart goes at the next start.
TEST(CacheFolderTest, ADaemonThatFindsTheFolderHeldKeepsItsCopiesApart) {
  const std::string content = patterned(3000);
  FetchSetup setup({{"f.bin", content}});
  const fs::path shared = setup.cache().path();
  const fs::path home = shared.parent_path().parent_path().parent_path();
  const fs::path copy = setup.copyOf("f.bin");
  Told told;
  std::optional<Fetcher::Fetched> inUse = setup.fetch("f.bin", 2000, told);
  ASSERT_TRUE(inUse.has_value());
  ASSERT_EQ(recordedLengthOf(copy), std::nullopt) << "recorded while in use";

  // Left by a daemon killed while it kept its copies apart: nobody holds it.
  const fs::path left = shared / "daemon-1-0badf00d";
  fs::create_directory(left);
  writeCopy(left / copy.filename(), content, "3000");

  struct stat status {};
  ASSERT_EQ(::stat((setup.origin() / "f.bin").c_str(), &status), 0);
  fs::path apart;
  {
    CacheFolder second(home);
    apart = second.path();
    EXPECT_EQ(apart.parent_path(), shared);
    EXPECT_NE(apart, left);
    EXPECT_EQ(sizeOnDisk(copy), 2000) << "the first daemon's copy was cut or removed";
    EXPECT_TRUE(fs::is_directory(left)) << "only the holder of the shared folder clears it";
    {
      CachedCopy own = second.open(FileVersion::of(status));
      EXPECT_EQ(own.path(), apart / copy.filename());
    }
    EXPECT_EQ(sizeOnDisk(copy), 2000);
    EXPECT_EQ(readFile(inUse->copy.path()).substr(0, 2000), content.substr(0, 2000));

    // The first daemon's next start clears what is left apart, but not a running daemon's.
    inUse.reset();
    setup.restart();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(apart));
    EXPECT_EQ(sizeOnDisk(copy), 2000);
  }
  EXPECT_FALSE(fs::exists(apart)) << "kept after its daemon stopped";
  EXPECT_THAT(setup.cacheFiles(), ElementsAre(copy.filename()));
}

// A cache cleaner takes the shared folder away while its holder runs: the next daemon holds the
// folder made again at its path, and the first, finding its hold gone, goes on in a folder of
// its own rather than making copies where the other one cuts and grows its own. A second daemon
// whose own folder was taken away makes and holds it again, so the holder's next start leaves
// it alone.
TEST(CacheFolderTest, AFolderTakenAwayIsHeldAgainOrLeftToTheDaemonThatHoldsItNow) {
  const std::string content = patterned(3000);
  FetchSetup setup({{"f.bin", content}});
  const fs::path shared = setup.cache().path();
  const fs::path home = shared.parent_path().parent_path().parent_path();
  struct stat status {};
  ASSERT_EQ(::stat((setup.origin() / "f.bin").c_str(), &status), 0);
  const FileVersion version = FileVersion::of(status);
  Told told;
  ASSERT_TRUE(setup.fetch("f.bin", 1000, told));

  auto second = std::make_unique<CacheFolder>(home);
  const fs::path apart = second->path();
  ASSERT_NE(apart, shared);
  fs::remove_all(shared);

  {
    // The second daemon's own folder went with it: made and held again.
    CachedCopy own = second->open(version);
    EXPECT_EQ(own.path(), apart / version.text());
    EXPECT_TRUE(fs::is_regular_file(own.path()));
  }
  // Another daemon starts meanwhile: the folder at the shared path is new, and it holds it.
  auto third = std::make_unique<CacheFolder>(home);
  EXPECT_EQ(third->path(), shared);
  {
    CachedCopy copy = third->open(version);
    ASSERT_EQ(copy.path(), shared / version.text());
  }
  // The first daemon's next copy does not go where the third one keeps its copies.
  std::optional<Fetcher::Fetched> fetched = setup.fetch("f.bin", 2000, told);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_NE(fetched->copy.path().parent_path(), shared);
  EXPECT_EQ(fetched->copy.path().parent_path().parent_path(), shared);
  EXPECT_EQ(readFile(fetched->copy.path()), content.substr(0, 2000));
  EXPECT_EQ(sizeOnDisk(shared / version.text()), 0) << "written into the third daemon's copy";
  fetched.reset();

  // The holder's next start leaves the folders of the daemons still running alone: the second
  // one's, made again and held, and the first one's.
  const fs::path firstApart = setup.cache().path();
  third.reset();
  {
    CacheFolder restarted(home);
    EXPECT_EQ(restarted.path(), shared);
    EXPECT_TRUE(fs::is_directory(apart));
    EXPECT_TRUE(fs::is_directory(firstApart));
  }
  second.reset();
  EXPECT_FALSE(fs::exists(apart));
}

// The folder moved away (a cleaner's trash) while a copy in it is being written: the daemon
// goes on in a new folder, but keeps the old one held until the copy is let go, so that no
// other daemon can take it and cut that copy.
TEST(CacheFolderTest, AFolderMovedAwayStaysHeldWhileItsCopiesAreUsed) {
  const std::string content = patterned(3000);
  FetchSetup setup({{"f.bin", content}, {"g.bin", content}});
  const fs::path shared = setup.cache().path();
  const fs::path trash = shared.parent_path() / "trash";
  Told told;
  std::optional<Fetcher::Fetched> inUse = setup.fetch("f.bin", 2000, told);
  ASSERT_TRUE(inUse.has_value());
  fs::rename(shared, trash);

  ASSERT_TRUE(setup.fetch("g.bin", 100, told));
  EXPECT_TRUE(fs::is_directory(shared)) << "not made again";
  EXPECT_FALSE(FolderHold(trash).held()) << "let go while a copy in it is used";
  inUse.reset();
  EXPECT_TRUE(FolderHold(trash).held());
}

}  // namespace
}  // namespace NorvaneDaemon
