// The tree's changes while folders are moved and renamed in the origin as it is scanned: a
// client that polls them and trusts them must end with the origin's tree, and must never be
// told that an item still there was deleted.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "state_store.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace NorvaneDaemon {
namespace {

namespace fs = std::filesystem;
using NorvaneFiles::testing::TempDir;

// What a client keeps of an item.
struct Known {
  std::string parent;
  std::string name;
  bool isFile = false;
  friend bool operator==(const Known&, const Known&) = default;
};
using KnownTree = std::map<std::string, Known>;

std::ostream& operator<<(std::ostream& out, const Known& known) {
  return out << known.parent << "/" << known.name << (known.isFile ? "" : "/");
}

std::string idOf(const fs::path& path, std::uint64_t rootInode) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino == rootInode ? std::string(kRootID) : std::to_string(status.st_ino);
}

// The origin's tree as the file system tells it, the root left out.
KnownTree originTree(const fs::path& root) {
  struct stat status {};
  EXPECT_EQ(::stat(root.c_str(), &status), 0);
  KnownTree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    tree[idOf(item.path(), status.st_ino)] = {idOf(item.path().parent_path(), status.st_ino),
                                              item.path().filename().string(),
                                              item.is_regular_file()};
  }
  return tree;
}

KnownTree treeOf(const Snapshot& snapshot) {
  KnownTree tree;
  for (const auto& [id, entry] : snapshot.entries) {
    if (id != kRootID) tree[id] = {entry.parent, entry.name, entry.isFile};
  }
  return tree;
}

// Folders that stay where they are ("homes"), and folders, each with a subfolder and files,
// that a thread moves between them and renames ("movers").
class Churn {
 public:
  static constexpr int kTops = 12;
  static constexpr int kHomesEach = 8;
  static constexpr int kMovers = 60;

  explicit Churn(const TempDir& dir) : root_(dir.path()) {
    for (int top = 0; top < kTops; ++top) {
      tops_.push_back("t" + std::to_string(top));
      for (int home = 0; home < kHomesEach; ++home) {
        dir.write(fs::path(tops_.back()) / ("h" + std::to_string(home)) / "here.txt", "h");
      }
    }
    for (int mover = 0; mover < kMovers; ++mover) {
      places_.push_back({mover % kTops, mover % kHomesEach, "m" + std::to_string(mover)});
      dir.write(pathOf(mover) / "sub" / "deep.txt", "d");
      dir.write(pathOf(mover) / "top.txt", "t");
    }
  }

  // One move: a mover to another home under another name, or a top folder renamed.
  void step(std::mt19937& random) {
    ++steps_;
    if (steps_ % 16 == 0) {
      int top = static_cast<int>(random() % kTops);
      fs::path from = root_ / tops_[top];
      tops_[top] = "t" + std::to_string(top) + (tops_[top].ends_with("-r") ? "" : "-r");
      fs::rename(from, root_ / tops_[top]);
      return;
    }
    int mover = static_cast<int>(random() % kMovers);
    fs::path from = pathOf(mover);
    Place& place = places_[mover];
    place.top = static_cast<int>(random() % kTops);
    place.home = static_cast<int>(random() % kHomesEach);
    place.name = "m" + std::to_string(mover) + "-" + std::to_string(steps_);
    fs::rename(from, pathOf(mover));
  }

 private:
  struct Place {
    int top;
    int home;
    std::string name;
  };
  fs::path pathOf(int mover) const {
    const Place& place = places_[mover];
    return root_ / tops_[place.top] / ("h" + std::to_string(place.home)) / place.name;
  }

  fs::path root_;
  std::vector<std::string> tops_;
  std::vector<Place> places_;
  long steps_ = 0;
};

// Moves folders on a thread while `changesSince(polls so far)` is asked for the changes since
// `anchor` over and over, then until the anchor stops moving; each answer goes into `client`.
void checkChurn(Churn& churn, const std::function<std::optional<Tree::Changes>(int)>& changesSince,
                std::string& anchor, KnownTree& client, const fs::path& root) {
  // The mover goes on until the client has asked enough times while it moved, and has moved
  // enough: each side waits on the other's count, never on time.
  constexpr int kPolls = 150;
  constexpr int kMoves = 3000;
  std::atomic<int> polls = 0;
  std::atomic<bool> churning = true;
  std::thread mover([&] {
    std::mt19937 random(7);
    for (int moves = 0; moves < kMoves || polls.load() < kPolls; ++moves) churn.step(random);
    churning = false;
  });

  std::set<std::string> reportedDeleted;
  std::vector<std::string> reappeared;
  std::vector<std::string> filesUpdated;
  auto poll = [&] {
    auto changes = changesSince(polls.load());
    EXPECT_TRUE(changes);
    if (!changes) return false;
    for (const Entry& entry : changes->updated) {
      if (reportedDeleted.contains(entry.id)) reappeared.push_back(entry.id);
      // Files are only ever carried along with their folders.
      if (entry.isFile) filesUpdated.push_back(entry.id);
      if (entry.id != kRootID) client[entry.id] = {entry.parent, entry.name, entry.isFile};
    }
    for (const std::string& id : changes->deleted) {
      reportedDeleted.insert(id);
      client.erase(id);
    }
    bool moved = changes->anchor != anchor;
    anchor = changes->anchor;
    return moved;
  };
  while (churning.load()) {
    poll();
    ++polls;
  }
  mover.join();
  // Once the origin is still, the anchor stops moving within a few answers.
  int settling = 0;
  while (poll()) ASSERT_LT(++settling, 10) << "the anchor still moves with nothing changing";

  const KnownTree origin = originTree(root);
  std::vector<std::string> present;
  for (const std::string& id : reportedDeleted) {
    if (origin.contains(id)) present.push_back(id);
  }
  EXPECT_THAT(present, ::testing::IsEmpty()) << "reported deleted, yet still in the origin";
  EXPECT_THAT(reappeared, ::testing::IsEmpty()) << "reported deleted, then updated";
  EXPECT_THAT(filesUpdated, ::testing::IsEmpty()) << "reported updated, though only moved along";
  EXPECT_EQ(client, origin);
}

TEST(TreeChurnTest, MovesAndRenamesDuringScansAreReportedAsUpdatesAndNothingPresentAsDeleted) {
  struct Case {
    const char* what;
    int reopenEvery;  // polls between two starts of the tree from its store; 0: no store
  };
  for (const Case& c :
       {Case{"in memory", 0}, Case{"from a store, started again as it moves", 10}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir state;
    Churn churn(dir);
    std::unique_ptr<StateStore> store;
    std::unique_ptr<Tree> tree;
    auto start = [&] {
      tree.reset();
      store.reset();
      if (c.reopenEvery == 0) {
        tree = std::make_unique<Tree>(Origin(dir.path()), "run", 1'000'000);
        return;
      }
      store = std::make_unique<StateStore>(state.path() / "state.db", Origin(dir.path()).identity(),
                                           1'000'000);
      tree = std::make_unique<Tree>(Origin(dir.path()), *store, 1'000'000);
    };
    start();
    std::string anchor = tree->anchor();
    KnownTree client = treeOf(*tree->current());
    ASSERT_EQ(client, originTree(dir.path()));
    checkChurn(
        churn,
        [&](int polls) {
          if (c.reopenEvery != 0 && polls % c.reopenEvery == c.reopenEvery - 1) start();
          return tree->changesSince(anchor);
        },
        anchor, client, dir.path());
  }
}

}  // namespace
}  // namespace NorvaneDaemon
