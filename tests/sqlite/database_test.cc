// The SQLite layer over real database files in a temporary folder.
#include "sqlite/database.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "platform/unique_fd.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "support/temp_dir.h"

namespace NorvaneSqlite {
namespace {

using NorvaneFiles::UniqueFd;
using NorvaneFiles::testing::TempDir;
using ::testing::Optional;

// The table name is joined into the SQL text because SQLite cannot bind a name as a parameter;
// pass fixed names such as "t". A count(*) query yields one row even for an empty table, and -1,
// which no count can be, makes the caller's comparison fail if the column holds no integer.
std::int64_t countRows(Database& database, const std::string& table) {
  Statement count = database.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(count.step());
  return count.integerAt(0).value_or(-1);
}

// Writes `bytes` over the file at `offset`, as a failing disk or a stray program would.
void overwrite(const std::filesystem::path& path, off_t offset, const std::string& bytes) {
  // Opened without O_CREAT or O_TRUNC: the file must already exist, and the bytes outside the
  // written range stay as they were.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file) << path;
  ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), offset),
            static_cast<ssize_t>(bytes.size()));
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Must stay above `path`, whose initializer calls dir.path(); members are initialized in the
  // order of their declaration.
  TempDir dir;
  std::filesystem::path path = dir.path() / "state.db";
};

TEST_F(DatabaseTest, OpensInWriteAheadModeAndReadsEachColumnOnlyAsItsType) {
  Database database = Database::open(path);
  Statement mode = database.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.textAt(0), "wal");
  // Columns without a declared type have no affinity, so SQLite stores each value in the type it
  // was bound with and the checks below see that type.
  database.exec("CREATE TABLE t(a, b, c, d)");
  // Text that would be SQL if it were pasted into a statement goes in as a value.
  const std::string hostile = "x'); DROP TABLE t; --\n\0 bytes";
  // Parameters count from 1 and columns from 0, so what bindInteger(1, ...) stores is read back by
  // integerAt(0). The integer needs more than 32 bits, and 0.25 is exact in binary, so comparing
  // for equality is sound.
  database.prepare("INSERT INTO t VALUES (?, ?, ?, ?)")
      .bindInteger(1, -(std::int64_t{1} << 62))
      .bindReal(2, 0.25)
      .bindText(3, hostile)
      .bindNull(4)
      .run();
  Statement row = database.prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(row.step());
  EXPECT_THAT(row.integerAt(0), Optional(-(std::int64_t{1} << 62)));
  EXPECT_THAT(row.realAt(1), Optional(0.25));
  EXPECT_THAT(row.textAt(2), Optional(hostile));
  EXPECT_TRUE(row.isNullAt(3));
  // Every column read as another type gives nothing.
  EXPECT_EQ(row.textAt(0), std::nullopt);
  // SQLite's own column functions would convert here, giving 0 for 0.25 read as an integer; an
  // empty optional shows that the stored type is checked first.
  EXPECT_EQ(row.integerAt(1), std::nullopt);
  EXPECT_EQ(row.integerAt(2), std::nullopt);
  EXPECT_EQ(row.realAt(2), std::nullopt);
  EXPECT_EQ(row.textAt(3), std::nullopt);
  EXPECT_EQ(row.integerAt(3), std::nullopt);
  EXPECT_FALSE(row.step());
  EXPECT_EQ(database.integrityCheck(), "ok");
}

TEST_F(DatabaseTest, ATransactionRollsBackUnlessCommitted) {
  Database database = Database::open(path);
  database.exec("CREATE TABLE t(a INTEGER)");
  // Taken after CREATE TABLE, so that statement's own commit does not enter the difference checked
  // at the end.
  const std::uint64_t before = database.commits();
  // One statement serves all three transactions, so it has to stay usable after a rollback and
  // take new values after each run().
  Statement insert = database.prepare("INSERT INTO t VALUES (?)");
  try {
    Transaction transaction(database);
    insert.bindInteger(1, 1).run();
    insert.bindInteger(1, 2).run();
    // Unwinding destroys `transaction` before commit() is reached, which has to undo both rows
    // already inserted.
    throw std::runtime_error("a failure half-way through");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(countRows(database, "t"), 0);
  {
    // The same rollback through an ordinary end of scope, with no exception in flight.
    Transaction transaction(database);
    insert.bindInteger(1, 3).run();
  }
  EXPECT_EQ(countRows(database, "t"), 0) << "a transaction left without commit() was kept";
  {
    Transaction transaction(database);
    for (std::int64_t i = 0; i < 100; ++i) insert.bindInteger(1, i).run();
    transaction.commit();
  }
  EXPECT_EQ(countRows(database, "t"), 100);
  // The two abandoned transactions must add nothing to the counter either: three were begun, one
  // was committed.
  EXPECT_EQ(database.commits(), before + 1) << "100 rows in one transaction are one commit";
  // What was committed is there for the next connection.
  Database again = Database::open(path, Database::Mode::readWrite);
  EXPECT_EQ(countRows(again, "t"), 100);
}

TEST_F(DatabaseTest, AFileThatIsNoDatabaseOrIsDamagedFailsOpeningOrItsCheck) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  // The first two cases destroy the 16-byte signature at the start of the file. The third leaves
  // it whole and overwrites bytes 8192 to 20479, which with 4096-byte pages are pages 3 to 5, so
  // opening may succeed and the integrity check has to find the damage.
  const Case cases[] = {
      {"text", [](const auto& file) { overwrite(file, 0, std::string(8192, 't')); }},
      {"a header overwritten", [](const auto& file) { overwrite(file, 0, "not sqlite at all"); }},
      {"pages overwritten",
       [](const auto& file) { overwrite(file, 2 * 4096, std::string(3 * 4096, '\x5a')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left its damaged file here. In the first round there is nothing to remove,
    // which is no error.
    std::filesystem::remove(path);
    {
      // This scope closes the connection before the file is spoiled. Locals go in reverse order,
      // so the statement and the transaction end before the database they use.
      Database database = Database::open(path);
      database.exec("CREATE TABLE t(a TEXT PRIMARY KEY, b INTEGER)");
      Transaction transaction(database);
      Statement insert = database.prepare("INSERT INTO t VALUES (?, ?)");
      // The rows and the index behind the text primary key carry the file past byte 20480, where
      // the last case stops writing.
      for (int i = 0; i < 2000; ++i) {
        insert.bindText(1, "row " + std::to_string(i)).bindInteger(2, i).run();
      }
      transaction.commit();
      // Everything into the main file, so that the damage is not repaired by the log.
      database.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    c.spoil(path);
    bool failed = false;
    try {
      Database database = Database::open(path, Database::Mode::readWrite);
      failed = database.integrityCheck() != "ok";
    } catch (const SqliteError& error) {
      // Damage may show as an exception or as a check result other than "ok". An exception counts
      // only if damaged() says so; any other SqliteError fails the test.
      failed = error.damaged();
      EXPECT_TRUE(error.damaged()) << error.what();
    }
    EXPECT_TRUE(failed) << "the damage went unnoticed";
  }
}

TEST_F(DatabaseTest, RefusesASymbolicLinkAndAMissingFileWithoutCreate) {
  // The link leads to a sound database, so a refusal has to come from the link and not from what
  // it points to.
  Database::open(dir.path() / "real.db").exec("CREATE TABLE t(a)");
  std::filesystem::create_symlink(dir.path() / "real.db", path);
  EXPECT_THROW(Database::open(path), SqliteError);
  EXPECT_THROW(Database::open(dir.path() / "missing.db", Database::Mode::readWrite), SqliteError);
  // A refused open must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
}

TEST_F(DatabaseTest, ANewDatabaseAndItsLogsAreTheUsersAlone) {
  // With umask 022 a file created as 0666 or 0644 ends as 0644, so the 0600 expected below cannot
  // come from a strict umask inherited by the test.
  const mode_t before = ::umask(022);
  {
    Database database = Database::open(path);
    database.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1)");
    // Checked while the connection is open, since SQLite normally deletes the -wal and -shm files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat status {};
      const std::string file = path.string() + suffix;
      ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
      // The mask drops the file type bits and keeps the nine permission bits.
      EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
  }
  ::umask(before);
}

TEST_F(DatabaseTest, FoldingTheLogLeavesTheDatabaseFileWholeUnlessSomeoneIsReadingTheLog) {
  Database database =
      Database::open(path, Database::Mode::readWriteCreate, std::chrono::milliseconds(50));
  database.exec("CREATE TABLE t(a)");
  {
    Transaction transaction(database);
    Statement insert = database.prepare("INSERT INTO t VALUES (?)");
    for (int i = 0; i < 100; ++i) insert.bindInteger(1, i).run();
    transaction.commit();
  }
  Database other = Database::open(path, Database::Mode::readWrite);
  {
    Statement reading = other.prepare("SELECT a FROM t");
    // One row of 100 has been read, so the statement is unfinished and holds its read snapshot.
    // The end of this scope destroys the statement and with it the read.
    ASSERT_TRUE(reading.step());
    EXPECT_FALSE(database.foldLog()) << "the log went from under a reader";
  }
  // Another connection that is open but not reading does not stand in the way.
  ASSERT_TRUE(database.foldLog());
  // The log is emptied rather than deleted, as both connections are still open.
  EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), 0u);
  // Only the main file is copied, so finding 100 rows in the copy proves that none of them was
  // still in the log alone.
  std::filesystem::copy_file(path, dir.path() / "copy.db");
  Database copy = Database::open(dir.path() / "copy.db", Database::Mode::readWrite);
  EXPECT_EQ(countRows(copy, "t"), 100);
}

}  // namespace
}  // namespace NorvaneSqlite
