// The daemon's state database over real files in a temporary folder.
#include "state_store.h"

#include <gmock/gmock.h>
#include <fstream>
#include <functional>

#include "sqlite/database.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::LogRecorder;
using NorvaneFiles::testing::TempDir;
using NorvaneSqlite::Database;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 77 is also the inode that entry() gives the root, so the identity and the stored root agree.
constexpr OriginIdentity kOrigin{2049, 77};
// Small, so that a test can go past it with few records.
constexpr std::size_t kCapacity = 8;
const std::string kInstance = "0123456789abcdef0123456789abcdef";

Entry entry(std::string id, std::string parent, std::string name, bool isFile) {
  Entry made;
  // Read before id is moved from. Apart from the root, the inode is the id as a number, "12"
  // giving 12, and load() refuses a database where the two differ. An id that does not start with
  // a number makes stoull() throw.
  made.inode = id == kRootID ? 77 : std::stoull(id);
  made.id = std::move(id);
  made.parent = std::move(parent);
  made.name = std::move(name);
  made.isFile = isFile;
  made.size = isFile ? 12 : 0;
  // A quarter is exact in a double, and the two times below differ only in their last digits, so
  // rounding or swapping them would show.
  made.created = 1000.25;
  made.modifiedNanos = 1'000'000'000'123;
  made.changedNanos = 1'000'000'000'456;
  return made;
}

// Only entries is filled, without children lists or a walk; the parents alone carry the tree.
Snapshot sample() {
  Snapshot snapshot;
  for (Entry made : {entry(kRootID, kRootID, "origin", false), entry("10", kRootID, "docs", false),
                     entry("11", "10", "a.txt", true), entry("12", kRootID, "b.txt", true)}) {
    // Copied out first, because made is moved into the map in the same call.
    std::string id = made.id;
    snapshot.entries.emplace(id, std::move(made));
  }
  return snapshot;
}

// The files beside the database that hold a database set aside.
std::vector<std::string> setAsideIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    // A write-ahead log set aside with its database is not counted, so one database gives one
    // name.
    if (name.find(".set-aside-") != std::string::npos && !name.ends_with("-wal")) {
      names.push_back(name);
    }
  }
  return names;
}

// Runs SQL on the stored database, as another program or a damaged disk might.
void tamper(const std::filesystem::path& path, const std::string& sql) {
  // The Database is a temporary and ends with this statement, before the test opens a store on the
  // file.
  Database::open(path).exec(sql);
}

// Each test has a folder and a database path of its own. writeSample() lets its store go when it
// returns, so the store a test opens next meets the file as a restarted daemon would.
class StateStoreTest : public ::testing::Test {
 protected:
  // A store holding kInstance, the sample snapshot and `records` updates of "12" from 0 on.
  void writeSample(int records = 3) {
    StateStore store(path, kOrigin, kCapacity);
    // There must be no database at path yet, or this stops the helper before anything is written.
    ASSERT_EQ(store.load(), std::nullopt);
    store.startInstance(kInstance, sample());
    StateStore::Batch batch;
    batch.records.assign(static_cast<std::size_t>(records), {"12", Change::updated});
    // Positions run without a gap up to next, which is itself not used yet: three records take 0,
    // 1 and 2, and next is 3.
    batch.next = static_cast<std::uint64_t>(records);
    Entry changed = sample().entries.at("12");
    changed.size = 99;
    // The batch holds a pointer, so changed has to live until write() returns.
    batch.entries = {&changed};
    batch.removed = {"11"};
    store.write(batch, false);
  }

  TempDir dir;
  std::filesystem::path path = dir.path() / "state.db";
};

TEST_F(StateStoreTest, GivesBackWhatWasWritten) {
  writeSample();
  StateStore store(path, kOrigin, kCapacity);
  std::optional<StoredState> stored = store.load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->instance, kInstance);
  EXPECT_EQ(stored->next, 3u);
  EXPECT_THAT(stored->records, SizeIs(3));
  EXPECT_THAT(stored->records, ::testing::Each(ChangeRecord{"12", Change::updated}));
  // The root, "10" and "12" are left, since the batch removed "11".
  ASSERT_EQ(stored->snapshot.size(), 3u);
  EXPECT_EQ(stored->snapshot.find("11"), std::nullopt);
  ASSERT_NE(stored->snapshot.find("12"), std::nullopt);
  const Entry file = stored->snapshot.entryAt(*stored->snapshot.find("12"));
  Entry expected = sample().entries.at("12");
  expected.size = 99;
  EXPECT_EQ(file.parent, expected.parent);
  EXPECT_EQ(file.name, expected.name);
  EXPECT_EQ(file.size, 99);
  EXPECT_EQ(file.created, expected.created);
  EXPECT_EQ(file.modifiedNanos, expected.modifiedNanos);
  EXPECT_EQ(file.changedNanos, expected.changedNanos);
  EXPECT_EQ(file.inode, 12u);
  EXPECT_TRUE(file.sameItemAs(expected));
}

TEST_F(StateStoreTest, KeepsTheLastRecordsAndDropsThoseBelowTheFloor) {
  writeSample(20);
  {
    // Capacity 8 of 20: positions 12 to 19 come back.
    StateStore store(path, kOrigin, kCapacity);
    std::optional<StoredState> stored = store.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->next, 20u);
    EXPECT_THAT(stored->records, SizeIs(8));
    StateStore::Batch batch;
    batch.first = 20;
    batch.records = {{"10", Change::deleted}};
    batch.next = 21;
    // Rows below the floor go from the database itself: of the positions up to 20, only 18, 19 and
    // 20 stay, which gives the minimum of 18 and the count of 3 below.
    batch.floor = 18;
    store.write(batch, true);
  }
  // Read with SQL and not through load(), to see the rows on disk and not a selection of them.
  Database database = Database::open(path);
  auto oldest = database.prepare("SELECT min(position), count(*) FROM journal");
  ASSERT_TRUE(oldest.step());
  EXPECT_EQ(oldest.integerAt(0), 18);
  EXPECT_EQ(oldest.integerAt(1), 3);
}

TEST_F(StateStoreTest, SetsAsideADatabaseItCannotTrustAndStartsAfresh) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    // Set only by the case of another origin, where the file stays as written and the store is
    // opened for an identity it was not made for.
    OriginIdentity origin = kOrigin;
  };
  // Each case spoils what writeSample() leaves: positions 0 to 2 with next at 3. So setting next
  // to 2 puts the record at position 2 past the end, and a floor of 5 lies above next.
  const Case cases[] = {
      {"bytes that are no database",
       [](const std::filesystem::path& path) {
         // SQLite could otherwise take good pages from a write-ahead log left beside the file and
         // hide the bytes written here.
         std::filesystem::remove(path.string() + "-wal");
         std::filesystem::remove(path.string() + "-shm");
         std::ofstream(path, std::ios::trunc) << std::string(10000, 'x');
       }},
      {"another program's database",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         // Opening the path after the removal makes a new database, sound as SQLite but without
         // the store's tables.
         tamper(path, "CREATE TABLE notes(text)");
       }},
      {"the database of another origin", [](const std::filesystem::path&) {},
       OriginIdentity{2049, 78}},
      {"an unknown schema",
       [](const std::filesystem::path& path) { tamper(path, "PRAGMA user_version = 9"); }},
      {"a record missing",
       [](const std::filesystem::path& path) {
         // Takes out the middle one of three, so the first and last positions still look right.
         tamper(path, "DELETE FROM journal WHERE position = 1");
       }},
      {"a record past the end",
       [](const std::filesystem::path& path) { tamper(path, "UPDATE state SET next = 2"); }},
      {"a record of another kind",
       [](const std::filesystem::path& path) {
         tamper(path, "UPDATE journal SET deleted = 7 WHERE position = 0");
       }},
      {"a mistyped size",
       [](const std::filesystem::path& path) { tamper(path, "UPDATE entries SET size = 'big'"); }},
      {"an entry whose folder is not there",
       [](const std::filesystem::path& path) {
         tamper(path, "UPDATE entries SET parent = '99' WHERE id = '12'");
       }},
      {"a parent written otherwise than its folder's id",
       [](const std::filesystem::path& path) {
         // '010' and '10' are the same number, so comparing parents as numbers would let this
         // through.
         tamper(path, "UPDATE entries SET parent = '010' WHERE id = '12'");
       }},
      {"an id that is not its inode",
       [](const std::filesystem::path& path) {
         tamper(path, "UPDATE entries SET inode = 5 WHERE id = '12'");
       }},
      {"no root",
       [](const std::filesystem::path& path) {
         tamper(path, "DELETE FROM entries WHERE id = 'root'");
       }},
      {"an instance name that cannot be in an anchor",
       [](const std::filesystem::path& path) {
         tamper(path, "UPDATE state SET instance = 'a:1'");
       }},
      {"positions that cannot be",
       [](const std::filesystem::path& path) { tamper(path, "UPDATE state SET floor = 5"); }},
      {"a folder in its place",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
      {"a link in its place",
       [](const std::filesystem::path& path) {
         // The link leads to the good database, so it is refused for being a link and not for what
         // it holds.
         std::filesystem::rename(path, path.string() + ".elsewhere");
         std::filesystem::create_symlink(path.string() + ".elsewhere", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the database and whatever the case before had set aside, so the counts below belong
    // to this case alone. remove() takes a folder only when it is empty, as the one made by a case
    // here is.
    for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
      std::filesystem::remove(item.path());
    }
    writeSample();
    c.spoil(path);
    // Made after the spoiling, so that only what opening and loading log is counted.
    LogRecorder log;
    StateStore store(path, c.origin, kCapacity);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_THAT(setAsideIn(dir.path()), SizeIs(1));
    ASSERT_THAT(log.lines(), SizeIs(1));
    EXPECT_THAT(log.lines()[0], HasSubstr("set aside"));
    // The fresh database takes a new instance, and is trusted at the next start.
    store.startInstance(kInstance, sample());
    StateStore again(path, c.origin, kCapacity);
    EXPECT_TRUE(again.load());
    EXPECT_THAT(setAsideIn(dir.path()), SizeIs(1));
  }
}

TEST_F(StateStoreTest, DamageWhereNoReadGoesIsFoundByTheIntegrityCheck) {
  // Thousands of records over many pages, of which only the last few are read.
  writeSample(3000);
  {
    Database database = Database::open(path);
    auto pages = database.prepare("PRAGMA page_count");
    ASSERT_TRUE(pages.step());
    // With fewer pages, the bytes written below could land on pages that load() reads, or past the
    // end of the file.
    ASSERT_GT(pages.integerAt(0).value_or(0), 8);
  }
  // Page 5 holds some of the oldest records; the ones after the floor lie on later pages.
  {
    // in together with out keeps the contents; out alone would empty the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1, so with pages of 4096 bytes page 5 starts at 4 * 4096 = 16384.
    // Skipping 100 bytes spares the page's header, and the 2000 bytes end within the same page.
    file.seekp(4 * 4096 + 100);
    file << std::string(2000, '\x5a');
  }
  LogRecorder log;
  StateStore store(path, kOrigin, kCapacity);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_THAT(setAsideIn(dir.path()), SizeIs(1));
  // The text shows which check refused the database: the integrity check and not a failed read of
  // a record.
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("integrity check")));
}

TEST_F(StateStoreTest, NoticesThatItsFileWentOrWasReplacedAndStartsAfreshInItsPlace) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    // A file that is gone leaves nothing to set aside; one put in its place is kept under another
    // name.
    std::size_t setAside;
  };
  const Case cases[] = {
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, 0},
      {"replaced",
       [](const auto& file) {
         std::filesystem::remove(file);
         std::ofstream(file) << "someone else's";
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() / "sub");
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::path file = dir.path() / "sub" / "state.db";
    StateStore store(file, kOrigin, kCapacity);
    ASSERT_EQ(store.load(), std::nullopt);
    store.startInstance(kInstance, sample());
    EXPECT_TRUE(store.inPlace());
    // The change happens under a store in use. inPlace() goes by what the path holds now, so a
    // missing file and a different one both give false.
    c.change(file);
    EXPECT_FALSE(store.inPlace());
    LogRecorder log;
    // The same store recovers without being made again: it puts a new database at the path and
    // logs one line for it.
    store.startInstance("fedcba", sample());
    EXPECT_TRUE(store.inPlace());
    EXPECT_THAT(log.lines(), SizeIs(1));
    EXPECT_THAT(setAsideIn(dir.path() / "sub"), SizeIs(c.setAside));
    // A second store reads through the path, which shows that the new instance reached the new
    // file, without records from the old one.
    StateStore again(file, kOrigin, kCapacity);
    std::optional<StoredState> stored = again.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->instance, "fedcba");
    EXPECT_THAT(stored->records, IsEmpty());
  }
}

}  // namespace
}  // namespace NorvaneDaemon
