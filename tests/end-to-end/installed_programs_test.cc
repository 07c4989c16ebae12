// The programs as `cmake --install` lays them out under a temporary prefix: exactly the programs,
// their manual pages, the systemd user units and the documents; units that start the installed
// programs and pass systemd's own check; and the installed programs working together end to end
// (the daemon, the console, a mount and a read through it), so the installed layout is tested,
// not only the build tree.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "end-to-end/mount_fixture.h"
#include "support/host_run.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::ElementsAre;

// Installs what the build made under `prefix`.
void install(const std::filesystem::path& prefix) {
  HostRun run =
      runOnHost(NORVANE_CMAKE, {"--install", NORVANE_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
}

// Every file below `folder`, by its path relative to it, with its permission bits in octal.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_directory()) continue;
    char permissions[8];
    std::snprintf(permissions, sizeof permissions, "%04o",
                  static_cast<unsigned>(entry.status().permissions()));
    files[std::filesystem::relative(entry.path(), folder).string()] = permissions;
  }
  return files;
}

// The program that a unit's ExecStart= line starts.
std::string startedBy(const std::filesystem::path& unit) {
  std::ifstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ExecStart=")) return line.substr(10, line.find(' ') - 10);
  }
  return "";
}

TEST(InstallTest, TheInstallHoldsTheProgramsTheirPagesTheUnitsAndTheDocumentsAndNothingElse) {
  TempDir prefix;
  ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
  const std::map<std::string, std::string> expected = {
      {"bin/norvane-daemon", "0755"},
      {"bin/norvane-files", "0755"},
      {"lib/systemd/user/norvane-daemon.service", "0644"},
      {"lib/systemd/user/norvane-files-mount.service", "0644"},
      {"share/doc/norvane-files/README.md.gz", "0644"},
      {"share/doc/norvane-files/changelog.gz", "0644"},
      {"share/doc/norvane-files/copyright", "0644"},
      {"share/man/man1/norvane-daemon.1.gz", "0644"},
      {"share/man/man1/norvane-files.1.gz", "0644"},
  };
  EXPECT_EQ(filesBelow(prefix.path()), expected);
}

TEST(InstallTest, TheUnitsStartTheInstalledProgramsAndPassSystemdsCheck) {
  TempDir prefix;
  ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
  const std::filesystem::path units = prefix.path() / "lib/systemd/user";
  EXPECT_EQ(startedBy(units / "norvane-files-mount.service"),
            (prefix.path() / "bin/norvane-files").string());
  EXPECT_EQ(startedBy(units / "norvane-daemon.service"),
            (prefix.path() / "bin/norvane-daemon").string());

  // systemd-analyze also checks that the programs exist and that the pages that the units name
  // as their documentation are found (here, under the prefix).
  TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  HostRun verify = runOnHost("/usr/bin/systemd-analyze",
                             {"--user", "verify", (units / "norvane-files-mount.service").string(),
                              (units / "norvane-daemon.service").string()},
                             {"XDG_RUNTIME_DIR=" + runtime.path().string(),
                              "MANPATH=" + (prefix.path() / "share/man").string()});
  EXPECT_EQ(verify.status, 0) << verify.output << verify.errors;
  EXPECT_EQ(verify.output + verify.errors, "");
}

TEST(InstallTest, BothProgramsSayTheProjectsVersion) {
  TempDir prefix;
  ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
  for (std::string program : {"norvane-files", "norvane-daemon"}) {
    HostRun run = runOnHost(prefix.path() / "bin" / program, {"--version"});
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_EQ(run.output, program + " " + NORVANE_VERSION + "\n");
  }
}

class InstalledProgramsTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(install(prefix.path()));
    daemonProgram = prefix.path() / "bin/norvane-daemon";
    filesProgram = prefix.path() / "bin/norvane-files";
  }

  TempDir prefix;
};

TEST_F(InstalledProgramsTest, TheInstalledProgramsServeLookUpMountAndRead) {
  startDaemon();
  ConsoleResult root = console({"item", kRootContainerId});
  ASSERT_EQ(root.status, 0) << root.errors;
  EXPECT_EQ(completion(root).at("item").as_object().at("itemIdentifier"), kRootContainerId);

  startMount();
  ProgramRun listing = onMount({"ls", mounted("docs")});
  EXPECT_EQ(listing.status, 0) << listing.errors;
  EXPECT_THAT(listing.lines, ElementsAre("deeper", "report.md"));
  ProgramRun read = onMount({"cat", mounted("docs/report.md")});
  EXPECT_EQ(read.status, 0) << read.errors;
  EXPECT_THAT(read.lines, ElementsAre("# Report"));
  ProgramRun compared = onMount({"cmp", mounted("big.bin"), (origin.path() / "big.bin").string()});
  EXPECT_EQ(compared.status, 0) << compared.lines.size() << compared.errors;
}

}  // namespace
}  // namespace NorvaneFiles::testing
