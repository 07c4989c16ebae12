// The content cache's folder when someone else may have been there first: which folders the
// store takes and which it refuses, and that links, hard links and FIFOs planted under the
// names of its files never make it write, read or hang on anything outside the cache.
#include "mount/content_store.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace NorvaneFiles::testing {
namespace {

namespace fs = std::filesystem;
using mount::ContentStore;
using mount::RangeRecord;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Each case of a table starts from an empty folder, whatever the case before it left.
void emptyFolder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

void makeFolder(const fs::path& path, mode_t mode) {
  ASSERT_TRUE(fs::create_directory(path)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // exactly, whatever the umask
}

// What the store is opened on: `root` holds `ours`, a folder of the user with one file in it
// that links may point at; a case may put the cache folder anywhere under `root`.
class ContentStoreFolderTest : public ::testing::Test {
 protected:
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& root)> setUp;  // gives the folder to open
    const char* refusal;                                  // nullptr: the folder is taken
  };

  void check(const Case& c) {
    SCOPED_TRACE(c.what);
    emptyFolder(root.path());
    makeFolder(root.path() / "ours", 0755);
    root.write("ours/keep", "a file of the user's own");
    fs::path folder = c.setUp(root.path());
    if (c.refusal) {
      try {
        ContentStore store(folder);
        ADD_FAILURE() << "the store took " << folder;
      } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.refusal));
      }
    } else {
      ContentStore store(folder);
      for (const fs::path& taken : {folder, folder / "items", folder / "staging"}) {
        struct stat status = statusOf(taken);
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << taken;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << taken;
      }
    }
    // Whatever a link led to is left as it was.
    EXPECT_EQ(entriesOf(root.path() / "ours"), std::set<std::string>{"keep"});
    EXPECT_EQ(statusOf(root.path() / "ours").st_mode & 07777, 0755u);
    EXPECT_EQ(readFile(root.path() / "ours" / "keep"), "a file of the user's own");
  }

  TempDir root;
};

TEST_F(ContentStoreFolderTest, TakesOnlyARealFolderOfTheUser) {
  const Case cases[] = {
      {"a missing folder", [](const fs::path& r) { return r / "cache"; }, nullptr},
      {"a folder of ours open to everyone",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0777);
         return r / "cache";
       },
       nullptr},
      {"subfolders of ours open to everyone",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         makeFolder(r / "cache" / "items", 0777);
         makeFolder(r / "cache" / "staging", 0770);
         return r / "cache";
       },
       nullptr},
      {"a folder reached through a link higher up",  // a ~/.cache kept on another disk
       [](const fs::path& r) {
         makeFolder(r / "elsewhere", 0700);
         fs::create_directory_symlink(r / "elsewhere", r / "cache-home");
         return r / "cache-home" / "norvane";
       },
       nullptr},
      {"a link to a folder of ours",
       [](const fs::path& r) {
         fs::create_directory_symlink(r / "ours", r / "cache");
         return r / "cache";
       },
       "/cache is a link, not a folder"},
      {"a link to a folder of ours, named with a trailing separator",
       [](const fs::path& r) {
         fs::create_directory_symlink(r / "ours", r / "cache");
         return fs::path((r / "cache").string() + "/");
       },
       "/cache is a link, not a folder"},
      {"a regular file",
       [](const fs::path& r) {
         std::ofstream(r / "cache") << "not a folder";
         return r / "cache";
       },
       "/cache is not a folder"},
      {"items a link to a folder of ours",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         fs::create_directory_symlink(r / "ours", r / "cache" / "items");
         return r / "cache";
       },
       "/cache/items is a link, not a folder"},
      {"staging a link to a folder of ours",  // which would be emptied at start
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         fs::create_directory_symlink(r / "ours", r / "cache" / "staging");
         return r / "cache";
       },
       "/cache/staging is a link, not a folder"},
      {"items a regular file",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         std::ofstream(r / "cache" / "items") << "not a folder";
         return r / "cache";
       },
       "/cache/items is not a folder"},
      {"the lock a link to a file of ours",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         fs::create_symlink(r / "ours" / "keep", r / "cache" / "lock");
         return r / "cache";
       },
       "/cache/lock is a link, not a file"},
      {"the lock a FIFO",
       [](const fs::path& r) {
         makeFolder(r / "cache", 0700);
         EXPECT_EQ(::mkfifo((r / "cache" / "lock").c_str(), 0600), 0);
         return r / "cache";
       },
       "/cache/lock is not a regular file"},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(ContentStoreFolderTest, RefusesFoldersOfAnotherUser) {
  // Only root gives a folder away; CI runs as root, so there this must not be skipped.
  if (::geteuid() != 0) {
    if (inCI()) FAIL() << "CI runs the tests as root, and these need it";
    GTEST_SKIP() << "only root can make a folder of another user";
  }
  struct GivenAway {
    const char* folder;  // relative to the root; made 0777 and given to nobody
    const char* refusal;
  };
  const GivenAway cases[] = {
      {"cache", "/cache belongs to another user (uid 65534)"},
      {"cache/items", "/cache/items belongs to another user (uid 65534)"},
  };
  for (const GivenAway& g : cases) {
    const fs::path given = root.path() / g.folder;
    check({g.folder,
           [&](const fs::path& r) {
             fs::create_directories(given);
             EXPECT_EQ(::chmod(given.c_str(), 0777), 0);
             EXPECT_EQ(::chown(given.c_str(), kNobody, kNobody), 0);
             return r / "cache";
           },
           g.refusal});
    // Refused before anything in it was changed.
    EXPECT_EQ(statusOf(given).st_mode & 07777, 0777u) << g.folder;
  }
}

// A file of the user's outside the cache, and what was planted in the cache to reach it.
class ContentStorePlantedEntryTest : public ::testing::Test {
 protected:
  struct Case {
    const char* what;
    std::function<void(const fs::path& cache, const fs::path& victim)> plant;
    std::function<void(const fs::path& cache)> use;  // what the mount does with the cache
    const char* entry;  // what was planted, relative to the cache; nullptr: none
  };

  void check(const Case& c) {
    SCOPED_TRACE(c.what);
    emptyFolder(root.path());
    const fs::path cache = root.path() / "cache";
    const fs::path victim = root.write("victim", kVictimBytes);
    makeFolder(cache, 0777);  // open to others before the mount took it
    makeFolder(cache / "items", 0777);
    c.plant(cache, victim);
    try {
      c.use(cache);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected exception: " << error.what();
    }
    EXPECT_EQ(readFile(victim), kVictimBytes);
    EXPECT_EQ(fs::file_size(victim), kVictimBytes.size());
    if (c.entry && fs::exists(fs::symlink_status(cache / c.entry))) {
      // Left, it is now a file of the cache's own, not what was planted.
      struct stat status = statusOf(cache / c.entry);
      EXPECT_TRUE(S_ISREG(status.st_mode)) << c.entry;
      EXPECT_EQ(status.st_nlink, 1u) << c.entry;
    }
  }

  static inline const std::string kVictimBytes = "the user's precious bytes";
  TempDir root;
};

RangeRecord recordOf(const std::string& identifier, std::int64_t size) {
  RangeRecord record{identifier, size, {}};
  record.present.insert({0, size});
  return record;
}

// What a fetch does: the item's data file opened, bytes written into it, the record saved.
void fetchInto(const fs::path& cache) {
  ContentStore store(cache);
  UniqueFd data = store.openData("item", 100);
  ASSERT_TRUE(data);
  std::string bytes(100, 'x');
  ASSERT_EQ(::pwrite(data.get(), bytes.data(), bytes.size(), 0), 100);
  store.saveRecord(recordOf("item", 100));
  EXPECT_EQ(store.record("item"), recordOf("item", 100));
  EXPECT_EQ(readFile(cache / "items" / "item.data"), bytes);
}

void plantLink(const fs::path& cache, const fs::path& victim, const char* entry) {
  fs::create_symlink(victim, cache / entry);
}

TEST_F(ContentStorePlantedEntryTest, NothingOutsideTheCacheIsTouched) {
  const Case cases[] = {
      {"a link as the data file",
       [](const fs::path& c, const fs::path& v) { plantLink(c, v, "items/item.data"); }, fetchInto,
       "items/item.data"},
      {"a hard link as the data file",
       [](const fs::path& c, const fs::path& v) { fs::create_hard_link(v, c / "items/item.data"); },
       fetchInto, "items/item.data"},
      {"a FIFO as the data file",
       [](const fs::path& c, const fs::path&) {
         EXPECT_EQ(::mkfifo((c / "items/item.data").c_str(), 0666), 0);
       },
       fetchInto, "items/item.data"},
      {"a link as the record's temporary file",
       [](const fs::path& c, const fs::path& v) { plantLink(c, v, "items/item.ranges.tmp"); },
       [](const fs::path& c) {
         // The start removed the one planted before it, as a leftover; this one comes later.
         ContentStore store(c);
         fs::create_symlink(c.parent_path() / "victim", c / "items/item.ranges.tmp");
         store.openData("item", 100);
         store.saveRecord(recordOf("item", 100));
         EXPECT_EQ(store.record("item"), recordOf("item", 100));
       },
       "items/item.ranges.tmp"},
      {"a link as the record",
       [](const fs::path& c, const fs::path& v) { plantLink(c, v, "items/item.ranges"); },
       [](const fs::path& c) {
         {
           ContentStore store(c);
           EXPECT_EQ(store.record("item"), std::nullopt);  // not read through the link
           EXPECT_FALSE(fs::exists(fs::symlink_status(c / "items/item.ranges")));
         }
         fetchInto(c);
       },
       "items/item.ranges"},
      {"a FIFO as the record",
       [](const fs::path& c, const fs::path&) {
         EXPECT_EQ(::mkfifo((c / "items/item.ranges").c_str(), 0666), 0);
       },
       [](const fs::path& c) {
         ContentStore store(c);
         EXPECT_EQ(store.record("item"), std::nullopt);  // and no wait for a writer
         EXPECT_FALSE(fs::exists(fs::symlink_status(c / "items/item.ranges")));
       },
       "items/item.ranges"},
      {"a link as the anchor",
       [](const fs::path& c, const fs::path& v) { plantLink(c, v, "anchor"); },
       [](const fs::path& c) {
         ContentStore store(c);
         EXPECT_EQ(store.anchor(), std::nullopt);  // the victim's bytes are no anchor
         EXPECT_FALSE(fs::exists(fs::symlink_status(c / "anchor")));
         store.setAnchor(NSFileProviderSyncAnchor{"a2"});
         EXPECT_EQ(store.anchor(), NSFileProviderSyncAnchor{"a2"});
       },
       "anchor"},
      {"a link as the anchor, written at once",
       [](const fs::path& c, const fs::path& v) { plantLink(c, v, "anchor"); },
       [](const fs::path& c) {
         ContentStore store(c);
         store.setAnchor(NSFileProviderSyncAnchor{"a2"});
         EXPECT_EQ(store.anchor(), NSFileProviderSyncAnchor{"a2"});
       },
       "anchor"},
      {"a FIFO as the anchor",
       [](const fs::path& c, const fs::path&) {
         EXPECT_EQ(::mkfifo((c / "anchor").c_str(), 0666), 0);
       },
       [](const fs::path& c) {
         ContentStore store(c);
         EXPECT_EQ(store.anchor(), std::nullopt);
       },
       "anchor"},
      {"a link as the lock", [](const fs::path& c, const fs::path& v) { plantLink(c, v, "lock"); },
       [](const fs::path& c) { EXPECT_THROW(ContentStore{c}, std::runtime_error); }, nullptr},
  };
  for (const Case& c : cases) check(c);
}

// The store keeps working in the folder it checked even when another takes its path later.
TEST(ContentStoreDescriptorTest, FilesGoToTheFolderThatWasChecked) {
  TempDir root;
  ContentStore store(root.path() / "cache");
  fs::rename(root.path() / "cache", root.path() / "moved");
  makeFolder(root.path() / "decoy", 0700);
  makeFolder(root.path() / "decoy" / "items", 0700);
  fs::create_directory_symlink(root.path() / "decoy", root.path() / "cache");

  store.openData("item", 10);
  store.saveRecord(recordOf("item", 10));
  store.setAnchor(NSFileProviderSyncAnchor{"a1"});
  EXPECT_EQ(store.record("item"), recordOf("item", 10));
  EXPECT_EQ(store.anchor(), NSFileProviderSyncAnchor{"a1"});
  EXPECT_EQ(entriesOf(root.path() / "decoy"), std::set<std::string>{"items"});
  EXPECT_TRUE(fs::is_empty(root.path() / "decoy" / "items"));
  EXPECT_EQ(entriesOf(root.path() / "moved" / "items"),
            (std::set<std::string>{"item.data", "item.ranges"}));
  // The extension stages fetched files by path: the path still leads to the folder checked.
  std::ofstream(store.stagingFolder() / "fetched") << "bytes";
  EXPECT_EQ(readFile(root.path() / "moved" / "staging" / "fetched"), "bytes");
  EXPECT_FALSE(fs::exists(root.path() / "decoy" / "staging"));
}

TEST(ContentStoreDescriptorTest, AdoptsOnlyFilesOfItsStagingFolder) {
  TempDir root;
  ContentStore store(root.path() / "cache");
  const fs::path outside = root.write("outside/staged", "fetched elsewhere");
  root.write("cache/staging/staged", "fetched bytes");
  const fs::path staged = store.stagingFolder() / "staged";

  EXPECT_THROW(store.adoptData("item", outside), std::system_error);
  EXPECT_EQ(readFile(outside), "fetched elsewhere");
  store.adoptData("item", staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(readFile(root.path() / "cache" / "items" / "item.data"), "fetched bytes");
}

}  // namespace
}  // namespace NorvaneFiles::testing
