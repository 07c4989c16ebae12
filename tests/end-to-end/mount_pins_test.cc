// End-to-end: pinning and evicting through the real mount's extended attributes. A pinned
// folder's files are downloaded whole without anyone reading them, including one the origin
// gains later; the pins and the bytes outlive the mount, even a kill -9 right after the pin was
// answered, and are read with the daemon stopped; an eviction never takes a pinned file.
#include "end-to-end/mount_contents_fixture.h"
#include "support/patterned.h"

namespace NorvaneFiles::testing {
namespace {

constexpr const char* kPin = "user.norvane.pin";
constexpr const char* kEvict = "user.norvane.evict";
constexpr const char* kState = "user.norvane.state";

class MountPinsTest : public MountContentsTest {
 protected:
  // setxattr(2) through a probe: 0 or its errno.
  int set(const std::string& name, const std::string& attribute, const std::string& value) {
    return probe().setxattr(attribute, value, mounted(name));
  }
  std::string get(const std::string& name, const std::string& attribute) {
    return probe().getxattr(attribute, mounted(name));
  }

  // Waits until every one of the files says "materialized", for 60 s at most (each round asks
  // for all of them at once); false when some never did.
  bool waitMaterialized(const std::vector<std::string>& names) {
    std::vector<std::string> command = {"getfattr", "--absolute-names", "-n", kState};
    for (const std::string& name : names) command.push_back(mounted(name));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t whole = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      ProgramRun run = onMount(command);
      whole = 0;
      for (const std::string& line : run.lines)
        whole += line == "user.norvane.state=\"materialized\"";
      if (whole == names.size()) return true;
    }
    ADD_FAILURE() << whole << " of " << names.size() << " materialized\n" << mountLogTail();
    return false;
  }

  void expectSameAsOrigin(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      ProbeRead read = probe().cat(mounted(name));
      EXPECT_EQ(read.error, 0) << name << "\n" << mountLogTail();
      EXPECT_EQ(read.runs, MountProbe::runsOf(readFile(origin.path() / name))) << name;
    }
  }

  // Starts the mount again, its probe with it (a probe's paths name the mount's process).
  void remount() {
    probe_ = nullptr;
    mountWithCache();
  }

  MountProbe& probe() {
    if (!probe_) probe_ = &newProbe();
    return *probe_;
  }

 private:
  MountProbe* probe_ = nullptr;
};

TEST_F(MountPinsTest, ThePinAttributeSaysWhetherAnItemIsPinnedItselfOrThroughAFolder) {
  startDaemon();
  mountWithCache();
  struct Step {
    const char* name;
    const char* value;
    int error;
    std::vector<std::pair<const char*, const char*>> then;
  };
  const std::vector<Step> steps = {
      {"docs",
       "1",
       0,
       {{"docs", "1"},
        {"docs/report.md", "inherited"},
        {"docs/deeper", "inherited"},
        {"docs/deeper/data.bin", "inherited"},
        {"notes.txt", "0"},
        {"", "0"}}},
      {"docs/report.md", "0", 0, {{"docs/report.md", "inherited"}}},
      {"docs/report.md", "1", 0, {{"docs/report.md", "1"}, {"docs", "1"}}},
      {"docs", "0", 0, {{"docs", "0"}, {"docs/report.md", "1"}, {"docs/deeper/data.bin", "0"}}},
      {"notes.txt", "yes", EINVAL, {{"notes.txt", "0"}}},
      {"notes.txt", "01", EINVAL, {{"notes.txt", "0"}}},
      {"notes.txt", "1", 0, {{"notes.txt", "1"}}},
      {"notes.txt", "0", 0, {{"notes.txt", "0"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + " set to \"" + step.value + "\"");
    EXPECT_EQ(set(step.name, kPin, step.value), step.error);
    for (const auto& [name, value] : step.then) EXPECT_EQ(get(name, kPin), value) << name;
  }
  // The other attributes are as they were: an identifier, a state, and no other to set.
  EXPECT_THAT(get("notes.txt", "user.norvane.id"), ::testing::Not(::testing::StartsWith("error")));
  EXPECT_EQ(set("notes.txt", "user.tag", "1"), EROFS);
  EXPECT_EQ(get("notes.txt", "user.tag"), "error " + std::to_string(ENODATA));
  ProgramRun listed = onMount({"getfattr", "-d", "-m", "-", mounted("notes.txt")});
  EXPECT_THAT(listed.lines, ::testing::Contains("user.norvane.pin=\"0\"")) << listed.errors;
}

TEST_F(MountPinsTest, AccessSaysTheMountIsReadOnlyAndHoldsNoPrograms) {
  startDaemon();
  mountWithCache();
  const std::vector<std::pair<std::vector<std::string>, int>> checks = {
      {{"test", "-r", mounted("notes.txt")}, 0},
      {{"test", "-w", mounted("notes.txt")}, 1},
      {{"test", "-x", mounted("notes.txt")}, 1},
      {{"test", "-x", mounted("docs")}, 0},
      {{"test", "-w", mounted("docs")}, 1},
      {{"sh", "-c", "cd \"$0\" && ls", mounted("docs")}, 0},
  };
  for (const auto& [command, status] : checks) {
    EXPECT_EQ(onMount(command).status, status) << command[0] << " " << command[1];
  }
}

TEST_F(MountPinsTest, APinnedFolderIsDownloadedWholeAndReadWithTheDaemonStoppedAfterARemount) {
  const std::vector<std::string> pinned = {"docs/report.md", "docs/deeper/data.bin", "big.bin"};
  startDaemon();
  mountWithCache();
  ASSERT_EQ(set("docs", kPin, "1"), 0);
  ASSERT_EQ(set("big.bin", kPin, "1"), 0);
  // Nobody reads them: the mount downloads them on its own.
  ASSERT_TRUE(waitMaterialized(pinned));
  EXPECT_EQ(get("notes.txt", kState), "dataless");
  stopMount();
  stopDaemon();

  remount();
  EXPECT_EQ(get("docs", kPin), "1");
  EXPECT_EQ(get("docs/deeper/data.bin", kPin), "inherited");
  expectSameAsOrigin(pinned);
  EXPECT_EQ(readMounted("notes.txt", 0, 4), std::nullopt) << "never fetched, the daemon away";
}

TEST_F(MountPinsTest, APinIsKeptByAMountKilledRightAfterItWasAnswered) {
  startDaemon();
  mountWithCache();
  ASSERT_EQ(set("docs/deeper", kPin, "1"), 0);
  mountProgram->signal(SIGKILL);
  mountProgram->wait();
  mountProgram.reset();
  remount();
  EXPECT_EQ(get("docs/deeper", kPin), "1") << mountLogTail();
  EXPECT_EQ(get("docs/deeper/data.bin", kPin), "inherited");
  // The download the kill cut short is resumed at start.
  EXPECT_TRUE(waitMaterialized({"docs/deeper/data.bin"}));
}

TEST_F(MountPinsTest, AFileTheOriginGainsInAPinnedFolderIsDownloadedAfterThePoll) {
  startDaemon();
  mountWithCache();
  ASSERT_EQ(set("docs", kPin, "1"), 0);
  ASSERT_TRUE(waitMaterialized({"docs/report.md", "docs/deeper/data.bin"}));
  origin.write("docs/deeper/later.txt", std::string(70'000, 'l'));
  while (probe().stat(mounted("docs/deeper/later.txt")).error != 0 && !HasFailure()) {
    waitForChanges();
  }
  EXPECT_EQ(get("docs/deeper/later.txt", kPin), "inherited");
  EXPECT_TRUE(waitMaterialized({"docs/deeper/later.txt"}));
}

TEST_F(MountPinsTest, EvictionNeverTakesAPinnedFile) {
  startDaemon();
  mountWithCache();
  ASSERT_EQ(set("docs/deeper", kPin, "1"), 0);
  ASSERT_EQ(set("notes.txt", kPin, "1"), 0);
  ASSERT_TRUE(waitMaterialized({"docs/deeper/data.bin", "notes.txt"}));
  ASSERT_EQ(readMounted("docs/report.md", 0, 9), "# Report\n");
  ASSERT_TRUE(waitMaterialized({"docs/report.md"}));

  // Named itself, a pinned file is refused, whether pinned itself or through its folder.
  EXPECT_EQ(set("notes.txt", kEvict, "1"), EPERM);
  EXPECT_EQ(set("docs/deeper/data.bin", kEvict, "1"), EPERM);
  EXPECT_EQ(set("docs/report.md", kEvict, "2"), EINVAL);
  // Under a folder, pinned files are skipped and the others go.
  EXPECT_EQ(set("docs", kEvict, "1"), 0);
  EXPECT_EQ(get("docs/report.md", kState), "dataless");
  EXPECT_EQ(get("docs/deeper/data.bin", kState), "materialized");
  EXPECT_EQ(get("notes.txt", kState), "materialized");
  // Unpinned, it can go.
  ASSERT_EQ(set("docs/deeper", kPin, "0"), 0);
  EXPECT_EQ(set("docs/deeper/data.bin", kEvict, "1"), 0);
  EXPECT_EQ(get("docs/deeper/data.bin", kState), "dataless");
  // And it reads right again, fetched anew.
  expectSameAsOrigin({"docs/deeper/data.bin", "docs/report.md"});
}

TEST_F(MountPinsTest, TheCacheBoundNeverTakesAPinnedFileAndTheStatusCountsThem) {
  constexpr int kFiles = 8;
  constexpr std::int64_t kSize = 2 * MiB;  // 16 MiB in all, twice the bound
  auto name = [](int index) { return "f" + std::to_string(index) + ".bin"; };
  for (int i = 0; i < kFiles; ++i) origin.write(name(i), patterned(kSize, i));
  startDaemon();
  startMount({"--poll", "1", "--cache", cache.path().string(), "--cache-max", "8M"});
  ASSERT_EQ(set(name(0), kPin, "1"), 0);
  ASSERT_EQ(set(name(1), kPin, "1"), 0);
  ASSERT_TRUE(waitMaterialized({name(0), name(1)}));
  // Read after them, the others are newer: the bound must pass over the pinned ones to keep them.
  for (int i = 2; i < kFiles; ++i) {
    ASSERT_EQ(readMounted(name(i), 0, kSize), patterned(kSize, i)) << i << mountLogTail();
  }
  // Read by a program of its own each time, which paces the wait below.
  auto status = [&] {
    ProgramRun run = onMount({"getfattr", "--only-values", "-n", "user.norvane.status", mounted()});
    json::value value = parseJSON(run.lines.empty() ? "{}" : run.lines[0]);
    return value.is_object() ? value.as_object() : json::object{};
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status()["cache"].as_object()["used"].to_number<std::int64_t>() > 8 * MiB) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << json::serialize(status());
  }
  EXPECT_EQ(get(name(0), kState), "materialized");
  EXPECT_EQ(get(name(1), kState), "materialized");
  EXPECT_EQ(get(name(2), kState), "dataless") << "the oldest read that is not pinned";
  json::object now = status();
  EXPECT_EQ(now["items"].as_object()["pinned"], json::value(2)) << json::serialize(now);
  EXPECT_EQ(now["pinnedBytesMissing"], json::value(0)) << json::serialize(now);
}

}  // namespace
}  // namespace NorvaneFiles::testing
