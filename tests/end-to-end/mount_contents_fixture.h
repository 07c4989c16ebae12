// The frame of the end-to-end tests of the mount's file contents: MountTest with the content
// cache in a temporary folder, the fetches read back from the mount's log, reads that pass the
// kernel's page cache, and the mount probes and readers that a test starts, kept until the mount
// is gone (a process that holds a file of the mount open must not outlive it, and must not be
// waited for while the mount may still hang it).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "end-to-end/mount_fixture.h"
#include "end-to-end/mount_probe.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::testing {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// Writes `bytes` over the start of the file at `path` in one write, in place: the same file
// (inode, birth time, so the same item and item date), never truncated on the way.
inline void overwriteInPlace(const std::filesystem::path& path, const std::string& bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file) << path;
  ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())) << path;
}

// A fetch the extension was asked for, from its log line.
struct Fetch {
  std::string item;
  std::int64_t start = 0;
  std::int64_t length = 0;  // -1 for a whole fetch
};

class MountContentsTest : public MountTest {
 protected:
  void mountWithCache(const std::string& pollSeconds = "1",
                      const std::vector<std::string>& launcher = {}) {
    startMount({"--poll", pollSeconds, "--cache", cache.path().string()}, launcher);
  }

  // Every fetch the mount asked the extension for so far.
  std::vector<Fetch> fetches() const {
    static const std::regex partial("extension: fetch (\\S+) range (\\d+) \\+(\\d+) aligned");
    static const std::regex whole("extension: fetch whole (\\S+)");
    std::vector<Fetch> found;
    std::istringstream lines(mountProgram->errors());
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, partial)) {
        found.push_back({match[1], std::stoll(match[2]), std::stoll(match[3])});
      } else if (std::regex_search(line, match, whole)) {
        found.push_back({match[1], 0, -1});
      }
    }
    return found;
  }

  // `length` bytes of the mounted file from `offset`, read with dd (O_DIRECT: past the kernel's
  // page cache, so that the mount itself answers); nothing when dd fails.
  std::optional<std::string> readMounted(const std::string& name, std::int64_t offset,
                                         std::int64_t length, std::string* errors = nullptr) {
    std::filesystem::path piece = pieces.path() / "piece";
    ProgramRun run =
        onMount({"dd", "if=" + mounted(name), "of=" + piece.string(), "bs=4096",
                 "iflag=direct,skip_bytes,count_bytes", "skip=" + std::to_string(offset),
                 "count=" + std::to_string(length), "status=none"});
    if (errors) *errors = run.errors;
    if (run.status != 0) return std::nullopt;
    return readFile(piece);
  }

  std::string attribute(const std::string& name, const std::string& attribute) {
    ProgramRun run = onMount({"getfattr", "--only-values", "-n", attribute, mounted(name)});
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.lines.empty() ? "" : run.lines[0];
  }

  long long blocksOf(const std::string& name) {
    ProgramRun run = onMount({"stat", "-c", "%b", mounted(name)});
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.lines.empty() ? -1 : std::stoll(run.lines[0]);
  }

  // Ends the mount program with SIGTERM and waits for it.
  void stopMount() {
    mountProgram->signal(SIGTERM);
    while (std::optional<json::object> event = nextEvent()) {
      if (event->contains("unmounted")) break;
    }
    EXPECT_EQ(mountProgram->wait(), 0) << mountProgram->errors();
    mountProgram.reset();
  }

  // Waits for the mount's next change set.
  void waitForChanges() {
    while (std::optional<json::object> event = nextEvent()) {
      if (event->contains("changes")) return;
    }
    ADD_FAILURE() << "the mount ended before any change: " << mountProgram->errors();
  }

  TempDir cache;
  TempDir pieces;

  // The last `count` lines of the mount's log, for failure messages.
  std::string mountLogTail(std::size_t count = 20) const {
    std::string log = mountProgram ? mountProgram->errors() : "";
    std::size_t at = log.size();
    for (std::size_t lines = 0; at > 0 && lines <= count; ++lines) {
      at = log.rfind('\n', at - 1);
      if (at == std::string::npos) return log;
    }
    return log.substr(at + 1);
  }

  // A new probe, kept until the mount is gone.
  MountProbe& newProbe() {
    probes_.push_back(std::make_unique<MountProbe>(home));
    return *probes_.back();
  }
  // Starts a program that reaches into the mount, kept (and killed if still running) until the
  // mount is gone.
  ChildProcess& startReader(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments) {
    readers_.push_back(std::make_unique<ChildProcess>(program, arguments, home));
    return *readers_.back();
  }

 private:
  // They go with the fixture, after TearDown has unmounted.
  std::vector<std::unique_ptr<MountProbe>> probes_;
  std::vector<std::unique_ptr<ChildProcess>> readers_;
};

}  // namespace NorvaneFiles::testing
