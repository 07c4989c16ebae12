// The daemon's state across a simulated power cut: what was not synced is lost, as a disk
// would lose it, and the next start must trust nothing that was not.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "state_store.h"
#include "support/power_cut_vfs.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace NorvaneDaemon {
namespace {

using NorvaneFiles::testing::PowerCutVfs;
using NorvaneFiles::testing::TempDir;
using ::testing::Contains;
using ::testing::Not;

constexpr std::size_t kCapacity = 10'000;

std::vector<std::string> filesAmong(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& entry : entries) {
    if (entry.isFile) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PowerCutTest, AnAnchorHandedOutSurvivesAndWhatWasNotSyncedIsFoundAgain) {
  TempDir origin, state;
  origin.write("a.txt", "a");
  const std::filesystem::path path = state.path() / "state.db";
  const OriginIdentity identity = Origin(origin.path()).identity();
  std::vector<std::string> later;
  std::string first, handed;
  {
    PowerCutVfs vfs;
    StateStore store(path, identity, kCapacity, {}, vfs.name());
    Tree tree(Origin(origin.path()), store, kCapacity);
    first = tree.anchor();
    origin.write("x.txt", "x");
    handed = tree.anchor();
    // A full batch, written behind without waiting for the disk.
    for (std::size_t i = 0; i < Tree::kBatchRecords + 10; ++i) {
      later.push_back("later-" + std::to_string(i));
      origin.write("later/" + later.back(), "l");
    }
    const std::uint64_t commits = store.commits();
    tree.current();
    ASSERT_GT(store.commits(), commits) << "the batch was not written";
    vfs.cut();
  }  // nothing more reaches the disk: closing fails to write
  std::filesystem::remove(path.string() + "-shm");  // memory, gone with the power
  std::sort(later.begin(), later.end());

  StateStore store(path, identity, kCapacity);
  Tree tree(Origin(origin.path()), store, kCapacity);
  auto fromHanded = tree.changesSince(handed);
  ASSERT_TRUE(fromHanded) << "an anchor handed out was lost with the power";
  EXPECT_EQ(filesAmong(fromHanded->updated), later);
  auto fromFirst = tree.changesSince(first);
  ASSERT_TRUE(fromFirst);
  std::vector<std::string> all = later;
  all.insert(all.begin(), "x.txt");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(filesAmong(fromFirst->updated), all);
  EXPECT_THAT(filesAmong(fromHanded->updated), Not(Contains("x.txt")));
}

}  // namespace
}  // namespace NorvaneDaemon
