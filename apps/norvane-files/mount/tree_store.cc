/*
 * Keeps the tree in one SQLite file, through one connection that writes and another that reads,
 * each behind a mutex of its own. Construction opens the file, checks it and loads the inodes,
 * folder states, root and pins into contents_; a file it cannot accept is renamed and an empty one
 * made in its place. Folder listings are not loaded but read on request by listing(). write()
 * applies a batch of changes in one transaction, with statements prepared once load() or
 * createSchema() has settled the tables.
 */
#include "mount/tree_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "mount/attributes.h"
#include "mount/cache_files.h"
#include "mount/mount_log.h"
#include "mount/stored_item.h"
#include "sqlite/database.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"

namespace NorvaneFiles::mount {

using NorvaneSqlite::Database;
using NorvaneSqlite::SqliteError;
using NorvaneSqlite::Statement;
using NorvaneSqlite::Transaction;

namespace {

constexpr const char* kFileName = "tree.db";
// 500 and the 8 bytes of "-journal", the longest suffix SQLite adds, make 508, within the 512 it
// takes.
constexpr std::size_t kLongestPath = 500;
// "NRVT" in the database header: a store this mount made.
constexpr std::int64_t kApplicationId = 0x4e525654;
// load() compares this with the file's user_version and sets the file aside when it differs, so a
// change of the tables needs a new number and a step in upgrade().
constexpr std::int64_t kSchemaVersion = 4;
// The schema before pins, which upgrade() brings to this one.
constexpr std::int64_t kSchemaBeforePins = 3;
// The root's own item is kept as an item of this folder, which no inode can be.
constexpr Inode kRootItemFolder = 0;

// items is keyed by inode, so an item has one row and lies in at most one folder's listing. A row
// in folders says that the folder has been listed, even when it holds no items. CHECK (one = 1)
// keeps floor and anchor to a single row each. No foreign keys tie the tables together; write()
// and prune() keep them in step.
constexpr const char* kSchema = R"(
CREATE TABLE inodes(
  inode INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE);
CREATE TABLE folders(
  inode INTEGER PRIMARY KEY,
  stale INTEGER NOT NULL);
CREATE TABLE items(
  inode INTEGER PRIMARY KEY,
  folder INTEGER NOT NULL,
  position INTEGER NOT NULL,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  members INTEGER NOT NULL,
  type TEXT,
  size INTEGER,
  created REAL,
  modified REAL,
  capabilities INTEGER NOT NULL);
CREATE INDEX items_in_folder ON items(folder, position);
CREATE TABLE accessed(
  inode INTEGER PRIMARY KEY,
  at REAL NOT NULL);
CREATE TABLE floor(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  next INTEGER NOT NULL);
CREATE TABLE anchor(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  bytes BLOB NOT NULL);
)";
constexpr const char* kPinsSchema = R"(
CREATE TABLE pins(
  inode INTEGER PRIMARY KEY);
)";

// A row that this store cannot have written.
class UntrustedStore : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t pragmaNumber(Database& database, const char* name) {
  Statement pragma = database.prepare(std::string("PRAGMA ") + name);
  if (!pragma.step()) throw UntrustedStore(std::string("no ") + name);
  return pragma.integerAt(0).value_or(-1);
}

// A read transaction: the reads in its scope see the database as of one moment.
class ReadSnapshot {
 public:
  // A deferred transaction takes its view of the database at its first read, not at BEGIN.
  explicit ReadSnapshot(Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
  ~ReadSnapshot() {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // Nothing was written: the transaction ends with the connection's next one.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Database& db_;
};

// Where the folder open at `folder` is now. SQLite opens its files by path and refuses a path
// through a link, so the path is the folder's own, every link above it resolved.
std::filesystem::path realPathOf(int folder) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder), error);
  if (error) throw std::runtime_error("cannot find the cache folder: " + error.message());
  return path;
}

std::int64_t signedInode(Inode inode) { return static_cast<std::int64_t>(inode); }

// The columns of an item, from the fifth on, as every statement below names them:
// parent, name, members, type, size, created, modified, capabilities.
void bindItem(Statement& statement, int first, const NSFileProviderItem& item) {
  // Fills eight parameters, from `first` to first + 7: write() passes 4 for putListed (parameters
  // 4 to 11) and 3 for putUpdated (3 to 10). The order must match the column lists of both
  // statements.
  StoredItem::Fields fields = StoredItem::fieldsOf(item);
  statement.bindText(first, fields.parent).bindText(first + 1, fields.filename);
  statement.bindInteger(first + 2, fields.members);
  // An absent value is bound as NULL rather than left out: the statements are reused, and SQLite
  // keeps a parameter's old value across a reset.
  auto optionalText = [&](int index, const std::optional<std::string>& value) {
    value ? statement.bindText(index, *value) : statement.bindNull(index);
  };
  auto optionalReal = [&](int index, const std::optional<double>& value) {
    value ? statement.bindReal(index, *value) : statement.bindNull(index);
  };
  optionalText(first + 3, fields.contentType);
  fields.documentSize ? statement.bindInteger(first + 4, *fields.documentSize)
                      : statement.bindNull(first + 4);
  optionalReal(first + 5, fields.created);
  optionalReal(first + 6, fields.modified);
  statement.bindInteger(first + 7, static_cast<std::int64_t>(fields.capabilities));
}

// The item of a row whose columns from `first` on are: identifier, then the columns above.
ItemPointer readItem(const Statement& row, int first) {
  StoredItem::Fields fields;
  auto identifier = row.textAt(first);
  auto parent = row.textAt(first + 1);
  auto name = row.textAt(first + 2);
  auto members = row.integerAt(first + 3);
  auto capabilities = row.integerAt(first + 8);
  // These four columns may be NULL, but a value that is not NULL and that the accessor cannot give
  // is refused; it would otherwise pass for an absent one.
  bool typed = row.isNullAt(first + 4) || row.textAt(first + 4);
  bool sized = row.isNullAt(first + 5) || row.integerAt(first + 5);
  bool created = row.isNullAt(first + 6) || row.realAt(first + 6);
  bool modified = row.isNullAt(first + 7) || row.realAt(first + 7);
  if (!identifier || !parent || !name || !members || *members < 0 || !capabilities || !typed ||
      !sized || !created || !modified) {
    throw UntrustedStore("an item row of the wrong shape");
  }
  fields.identifier = std::move(*identifier);
  fields.parent = std::move(*parent);
  fields.filename = std::move(*name);
  fields.members = static_cast<std::uint32_t>(*members);
  fields.contentType = row.textAt(first + 4);
  fields.documentSize = row.integerAt(first + 5);
  fields.created = row.realAt(first + 6);
  fields.modified = row.realAt(first + 7);
  // The cast undoes the one in bindItem(): a value with its top bit set is stored as a negative
  // number, so a negative one is valid here, unlike in members.
  fields.capabilities = static_cast<std::uint64_t>(*capabilities);
  auto item = StoredItem::make(std::move(fields));
  if (!item) throw UntrustedStore("an item that cannot be one");
  return *item;
}

}  // namespace

// The writer's statements, used by write() under writeMutex_. Preparing one needs its tables, so
// this is built only after createSchema(), or once upgrade() has added pins, and is dropped before
// writer_ closes.
struct TreeStore::Statements {
  explicit Statements(Database& db)
      : addInode(db.prepare("INSERT INTO inodes(inode, identifier) VALUES (?, ?)")),
        clearFolder(db.prepare("DELETE FROM items WHERE folder = ?")),
        putListed(db.prepare(
            "INSERT OR REPLACE INTO items(inode, folder, position, parent, name, members, type, "
            "size, created, modified, capabilities) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
        markListed(db.prepare("INSERT OR REPLACE INTO folders(inode, stale) VALUES (?, 0)")),
        isListed(db.prepare("SELECT 1 FROM folders WHERE inode = ?")),
        // An item keeps its place in the folder it was in; one new to the folder goes last.
        putUpdated(db.prepare(
            "INSERT INTO items(inode, folder, position, parent, name, members, type, size, "
            "created, modified, capabilities) VALUES (?1, ?2, "
            "(SELECT COALESCE(MAX(position) + 1, 0) FROM items WHERE folder = ?2), "
            "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT(inode) DO UPDATE SET "
            "position = CASE WHEN folder = excluded.folder THEN position ELSE excluded.position "
            "END, folder = excluded.folder, parent = excluded.parent, name = excluded.name, "
            "members = excluded.members, type = excluded.type, size = excluded.size, "
            "created = excluded.created, modified = excluded.modified, "
            "capabilities = excluded.capabilities")),
        removeItem(db.prepare("DELETE FROM items WHERE inode = ?")),
        removeFolder(db.prepare("DELETE FROM folders WHERE inode = ?")),
        allStale(db.prepare("UPDATE folders SET stale = 1")),
        putAnchor(db.prepare("INSERT OR REPLACE INTO anchor(one, bytes) VALUES (1, ?)")),
        raiseFloor(db.prepare("INSERT INTO floor(one, next) VALUES (1, ?) ON CONFLICT(one) DO "
                              "UPDATE SET next = MAX(next, excluded.next)")),
        putAccessed(db.prepare("INSERT OR REPLACE INTO accessed(inode, at) VALUES (?, ?)")),
        removeAccessed(db.prepare("DELETE FROM accessed WHERE inode = ?")),
        putPin(db.prepare("INSERT OR IGNORE INTO pins(inode) VALUES (?)")),
        removePin(db.prepare("DELETE FROM pins WHERE inode = ?")) {}

  Statement addInode;
  Statement clearFolder;
  // OR REPLACE goes by the inode: an item that had a row in another folder loses that row, and so
  // leaves the other listing.
  Statement putListed;
  Statement markListed;
  Statement isListed;
  // With places 0, 1 and 2 taken in folder 5, a new item gets MAX + 1 = 3; in an empty folder
  // COALESCE makes it 0. An item already at place 1 of folder 5 stays there, while one that comes
  // from folder 8 takes 3.
  Statement putUpdated;
  Statement removeItem;
  Statement removeFolder;
  Statement allStale;
  Statement putAnchor;
  // MAX keeps the floor from falling: with 40 stored, a given 30 leaves 40.
  Statement raiseFloor;
  Statement putAccessed;
  Statement removeAccessed;
  Statement putPin;
  Statement removePin;
};

TreeStore::TreeStore(int folder, const std::filesystem::path& shown, const char* vfs)
    : path_(realPathOf(folder) / kFileName), shown_(shown / kFileName), folder_(folder), vfs_(vfs) {
  // SQLite takes paths of at most 512 bytes, its log files' names included.
  if (path_.native().size() > kLongestPath) {
    throw std::runtime_error("the cache folder's path is too long for " + shown_.string() +
                             " (at most " + std::to_string(kLongestPath) + " bytes)");
  }
  try {
    openFile();
    load();
  } catch (const UntrustedStore& error) {
    setAside(error.what());
  } catch (const SqliteError& error) {
    // A folder, a link or a FIFO where the file or its logs go is nothing this mount wrote.
    auto notAFile = [&](const std::string& name) {
      struct stat status {};
      return ::fstatat(folder_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             !S_ISREG(status.st_mode);
    };
    const std::string file = kFileName;
    const bool odd = notAFile(file) || notAFile(file + "-wal") || notAFile(file + "-shm");
    // An error that is neither damage nor an odd file leaves the store where it is and ends the
    // construction, so that a passing failure does not cost the stored tree.
    if (!error.damaged() && !odd) {
      throw std::runtime_error("cannot open " + shown_.string() + ": " + error.what());
    }
    setAside(odd ? std::string("it or its log is not a regular file") : std::string(error.what()));
  }
}

TreeStore::~TreeStore() {
  statements_.reset();
  writer_.reset();
  reader_.reset();
}

void TreeStore::openFile() {
  statements_.reset();
  writer_.reset();
  reader_.reset();
  // The writer is opened first: it creates a missing file, which the reader, opened without
  // create, must find. With two connections, listing() need not take writeMutex_ while a batch is
  // written.
  writer_ = std::make_unique<Database>(
      Database::open(path_, Database::Mode::readWriteCreate, std::chrono::seconds(5), vfs_));
  reader_ = std::make_unique<Database>(
      Database::open(path_, Database::Mode::readWrite, std::chrono::seconds(5), vfs_));
}

// The order of the parts matters: the floor is settled from inodes and the floor table before
// folders and pins are checked against it, and the anchor is read before the folders, whose
// staleness depends on it. contents_ is set only near the end, so a throw before that leaves it as
// it was.
void TreeStore::load() {
  Database& db = *writer_;
  std::string check = db.quickCheck();
  if (check != "ok") throw UntrustedStore("it fails its check: " + check);
  // SQLite raises schema_version when tables are made, so a file that has tables but no
  // application id is not taken for new, and fails the next test.
  if (pragmaNumber(db, "application_id") == 0 && pragmaNumber(db, "user_version") == 0 &&
      pragmaNumber(db, "schema_version") == 0) {
    return createSchema();  // a new, empty file
  }
  if (pragmaNumber(db, "application_id") != kApplicationId) {
    throw UntrustedStore("another program's database");
  }
  if (pragmaNumber(db, "user_version") == kSchemaBeforePins) upgrade();
  if (pragmaNumber(db, "user_version") != kSchemaVersion) {
    throw UntrustedStore("an unknown schema");
  }
  prune();
  Contents contents;
  {
    Statement rows = db.prepare("SELECT inode, identifier FROM inodes ORDER BY inode");
    while (rows.step()) {
      auto inode = rows.integerAt(0);
      auto identifier = rows.textAt(1);
      if (!inode || *inode <= static_cast<std::int64_t>(kRootInode) || !identifier) {
        throw UntrustedStore("an inode row of the wrong shape");
      }
      contents.inodes.emplace_back(static_cast<Inode>(*inode), std::move(*identifier));
    }
    // The rows come in rising order, so the last has the highest number: 2, 3 and 9 give a floor
    // of 10.
    if (!contents.inodes.empty()) contents.floor = contents.inodes.back().first + 1;
  }
  {
    Statement floor = db.prepare("SELECT next FROM floor");
    if (floor.step()) {
      auto next = floor.integerAt(0);
      if (!next || *next <= static_cast<std::int64_t>(kRootInode)) {
        throw UntrustedStore("a floor of the wrong shape");
      }
      contents.floor = std::max(contents.floor, static_cast<Inode>(*next));
    }
  }
  {
    Statement anchor = db.prepare("SELECT bytes FROM anchor");
    if (anchor.step()) {
      auto bytes = anchor.blobAt(0);
      if (!bytes) throw UntrustedStore("an anchor that is not bytes");
      contents.anchor = NSFileProviderSyncAnchor{std::move(*bytes)};
    }
  }
  {
    Statement rows = db.prepare("SELECT inode, stale FROM folders");
    while (rows.step()) {
      auto inode = rows.integerAt(0);
      auto stale = rows.integerAt(1);
      if (!inode || !stale || *inode < static_cast<std::int64_t>(kRootInode) ||
          static_cast<Inode>(*inode) >= contents.floor) {
        throw UntrustedStore("a folder row of the wrong shape");
      }
      // Without an anchor nothing says up to which change the listings are current, so they count
      // as stale whatever their rows say.
      contents.folders[static_cast<Inode>(*inode)] = *stale != 0 || !contents.anchor;
    }
  }
  {
    Statement root = db.prepare(
        "SELECT ?, parent, name, members, type, size, created, modified, capabilities "
        "FROM items WHERE folder = ?");
    // The root's identifier is bound as a constant, since load() accepts no row for the root in
    // inodes.
    root.bindText(1, NSFileProviderRootContainerItemIdentifier.rawValue());
    root.bindInteger(2, signedInode(kRootItemFolder));
    if (root.step()) contents.root = readItem(root, 0);
    if (contents.root && !isFolder(*contents.root))
      throw UntrustedStore("a root that is no folder");
  }
  {
    Statement rows = db.prepare("SELECT inode FROM pins ORDER BY inode");
    while (rows.step()) {
      auto inode = rows.integerAt(0);
      if (!inode || *inode < static_cast<std::int64_t>(kRootInode) ||
          static_cast<Inode>(*inode) >= contents.floor) {
        throw UntrustedStore("a pin row of the wrong shape");
      }
      contents.pins.push_back(static_cast<Inode>(*inode));
    }
  }
  // UNION drops rows already found, so an item under two pins comes once, and a loop of folders
  // would end. Pins on 5 and 7, with 7 in folder 5 and 5 in folder 1, give (5, 1) and (7, 5). LEFT
  // JOIN keeps a pin without an item row, its folder NULL, so that the items under it are still
  // found; the last WHERE leaves out that row and the root's own.
  if (!contents.pins.empty()) {
    // The pinned items' own places, then those of everything under them, down the listings.
    Statement rows = db.prepare(
        "WITH RECURSIVE under(inode, folder) AS ("
        "SELECT p.inode, i.folder FROM pins p LEFT JOIN items i ON i.inode = p.inode "
        "UNION SELECT i.inode, i.folder FROM items i JOIN under u ON i.folder = u.inode) "
        "SELECT inode, folder FROM under WHERE folder IS NOT NULL AND folder != ?");
    rows.bindInteger(1, signedInode(kRootItemFolder));
    while (rows.step()) {
      auto inode = rows.integerAt(0);
      auto folder = rows.integerAt(1);
      if (!inode || !folder) throw UntrustedStore("an item row of the wrong shape");
      contents.pinnedPlaces.emplace_back(static_cast<Inode>(*inode), static_cast<Inode>(*folder));
    }
  }
  contents_ = std::move(contents);
  statements_ = std::make_unique<Statements>(db);
}

void TreeStore::prune() {
  // A folder's listing goes with the folder; the listings of the folders inside it are left
  // behind by that, and go here, as do their items.
  Transaction transaction(*writer_);
  // A round can leave more behind, so this goes on until neither statement deletes a row. Say
  // folder 5 was deleted and held folder 7, with file 9 in it: the folders row of 7 goes first,
  // having no item row, then the item row of 9; the second round finds nothing. The root's listing
  // (inode 1) and the root's own item (folder 0) are kept.
  for (bool pruned = true; pruned;) {
    writer_->exec(
        "DELETE FROM folders WHERE inode != 1 AND inode NOT IN (SELECT inode FROM items)");
    pruned = sqlite3_changes(writer_->handle()) > 0;
    writer_->exec(
        "DELETE FROM items WHERE folder != 0 AND folder NOT IN (SELECT inode FROM folders)");
    pruned = pruned || sqlite3_changes(writer_->handle()) > 0;
  }
  transaction.commit();
}

void TreeStore::createSchema() {
  // The tables and both numbers are committed together: a creation cut short leaves an empty file,
  // which the next load() takes for new.
  Transaction transaction(*writer_);
  writer_->exec(kSchema);
  writer_->exec(kPinsSchema);
  writer_->exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                "; PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
  fresh_ = true;
  contents_ = Contents{};
  statements_ = std::make_unique<Statements>(*writer_);
}

void TreeStore::upgrade() {
  Transaction transaction(*writer_);
  writer_->exec(kPinsSchema);
  writer_->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
  mountLog().info("the tree store {} now keeps pins", shown_.string());
}

void TreeStore::setAside(const std::string& why) {
  // The connections are closed before the rename, so that neither goes on using the file under its
  // new name.
  statements_.reset();
  writer_.reset();
  reader_.reset();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const std::string aside = std::string(kFileName) + ".set-aside-" + std::to_string(seconds);
  if (::renameat(folder_, kFileName, folder_, aside.c_str()) != 0 && errno != ENOENT) {
    int error = errno;
    throw std::runtime_error("cannot set " + shown_.string() + " aside: " + std::strerror(error));
  }
  // Its log goes with it: a new store must not take another file's log for its own.
  for (const char* suffix : {"-wal", "-journal"}) {
    ::renameat(folder_, (std::string(kFileName) + suffix).c_str(), folder_,
               (aside + suffix).c_str());
  }
  removeAllAt(folder_, std::string(kFileName) + "-shm");
  mountLog().error("the tree store {} was set aside as {}: {}; the mount starts with none",
                   shown_.string(), aside, why);
  try {
    openFile();
    createSchema();
  } catch (const SqliteError& error) {
    throw std::runtime_error("cannot make " + shown_.string() + ": " + error.what());
  }
}

std::optional<std::vector<ItemPointer>> TreeStore::listing(Inode folder) {
  std::lock_guard lock(readMutex_);
  Database& db = *reader_;
  ReadSnapshot snapshot(db);  // the folder row and its items from one moment
  Statement listed = db.prepare("SELECT 1 FROM folders WHERE inode = ?");
  listed.bindInteger(1, signedInode(folder));
  // No value means that the folder has no stored listing; an empty vector means a listing without
  // items.
  if (!listed.step()) return std::nullopt;
  Statement rows = db.prepare(
      "SELECT n.identifier, i.parent, i.name, i.members, i.type, i.size, i.created, i.modified, "
      "i.capabilities FROM items i JOIN inodes n ON n.inode = i.inode WHERE i.folder = ? "
      "ORDER BY i.position");
  rows.bindInteger(1, signedInode(folder));
  std::vector<ItemPointer> items;
  while (rows.step()) items.push_back(readItem(rows, 0));
  return items;
}

// The changes are applied in their order, and within one change the later step wins: unpinning
// comes after pinning, and deletion after both, so a deleted item keeps no pin. Marking all
// listings stale comes after writing them, which sets stale to 0. The commit is the last step, so
// a throw before it commits nothing of the batch.
void TreeStore::write(const std::vector<TreeChange>& changes) {
  std::lock_guard lock(writeMutex_);
  Statements& s = *statements_;
  Transaction transaction(*writer_);
  for (const TreeChange& change : changes) {
    for (const auto& [inode, identifier] : change.inodes) {
      s.addInode.bindInteger(1, signedInode(inode)).bindText(2, identifier).run();
    }
    for (const TreeChange::Listing& listing : change.listings) {
      const std::int64_t folder = signedInode(listing.folder);
      s.clearFolder.bindInteger(1, folder).run();
      std::int64_t position = 0;
      for (const TreeChange::Listed& listed : listing.items) {
        s.putListed.bindInteger(1, signedInode(listed.inode))
            .bindInteger(2, folder)
            .bindInteger(3, position++);
        bindItem(s.putListed, 4, *listed.item);
        s.putListed.run();
      }
      // Done for an empty listing too: this row alone tells a listed folder from one never listed.
      s.markListed.bindInteger(1, folder).run();
    }
    for (const TreeChange::Updated& updated : change.updated) {
      s.isListed.bindInteger(1, signedInode(updated.parent));
      bool listed = s.isListed.step();
      // Reset as soon as its one answer is read, so that the SELECT does not stay active through
      // the rest of the transaction.
      s.isListed.reset();
      if (!listed) {
        // The new parent has no listing to hold the row, and an item moved there from a listed
        // folder must leave that one.
        s.removeItem.bindInteger(1, signedInode(updated.inode)).run();
        continue;
      }
      s.putUpdated.bindInteger(1, signedInode(updated.inode))
          .bindInteger(2, signedInode(updated.parent));
      bindItem(s.putUpdated, 3, *updated.item);
      s.putUpdated.run();
    }
    if (change.floor) s.raiseFloor.bindInteger(1, signedInode(*change.floor)).run();
    for (const auto& [inode, at] : change.accessed) {
      s.putAccessed.bindInteger(1, signedInode(inode)).bindReal(2, at).run();
    }
    for (Inode inode : change.pinned) s.putPin.bindInteger(1, signedInode(inode)).run();
    for (Inode inode : change.unpinned) s.removePin.bindInteger(1, signedInode(inode)).run();
    // The row in inodes stays. A deleted folder's direct items go with it, but deeper levels stay
    // until prune() runs at the next load.
    for (Inode inode : change.deleted) {
      s.removePin.bindInteger(1, signedInode(inode)).run();
      s.removeAccessed.bindInteger(1, signedInode(inode)).run();
      s.removeItem.bindInteger(1, signedInode(inode)).run();
      s.clearFolder.bindInteger(1, signedInode(inode)).run();
      s.removeFolder.bindInteger(1, signedInode(inode)).run();
    }
    if (change.root) {
      s.putListed.bindInteger(1, signedInode(kRootInode))
          .bindInteger(2, signedInode(kRootItemFolder))
          .bindInteger(3, 0);
      bindItem(s.putListed, 4, *change.root);
      s.putListed.run();
    }
    if (change.stale) s.allStale.run();
    if (change.anchor) s.putAnchor.bindBlob(1, change.anchor->bytes).run();
  }
  transaction.commit();
}

void TreeStore::reserve(Inode floor) {
  TreeChange change;
  change.floor = floor;
  write({change});
}

std::optional<double> TreeStore::lastAccess(Inode inode) {
  std::lock_guard lock(readMutex_);
  Statement row = reader_->prepare("SELECT at FROM accessed WHERE inode = ?");
  row.bindInteger(1, signedInode(inode));
  if (!row.step()) return std::nullopt;
  return row.realAt(0);
}

std::unordered_map<std::string, double> TreeStore::accessTimes() {
  std::lock_guard lock(readMutex_);
  // The join leaves out inodes that have no identifier stored; a row of the wrong shape is skipped
  // here, not thrown on.
  Statement row = reader_->prepare(
      "SELECT inodes.identifier, accessed.at FROM accessed JOIN inodes USING (inode)");
  std::unordered_map<std::string, double> times;
  while (row.step()) {
    auto identifier = row.textAt(0);
    auto at = row.realAt(1);
    if (identifier && at) times.emplace(std::move(*identifier), *at);
  }
  return times;
}

std::uint64_t TreeStore::commits() const {
  // write() holds this mutex for a whole batch, so the call waits for one under way.
  std::lock_guard lock(writeMutex_);
  return writer_->commits();
}

}  // namespace NorvaneFiles::mount
