// The frame of the mount's end-to-end tests: the real daemon over a temporary origin and the
// real `norvane-files mount` in the isolated home. The mount program mounts inside its own
// mount namespace, so the test reaches the mount through that process's view of the file
// system (/proc/PID/root), and only ever from child processes under a timeout, so a hung mount
// fails a test instead of hanging it. Every teardown unmounts with `fusermount3 -u -z`, and the
// namespace goes with the program. Under CI (CI=true) a machine that cannot mount fails the
// tests instead of skipping them.
#pragma once

#include <unistd.h>
#include <cstdlib>

#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {

// How many times `what` appears in `text`.
inline std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class MountTest : public EndToEndTest {
 protected:
  void SetUp() override {
    std::optional<std::string> why = IsolatedHome::unavailable();
    if (!why && ::access("/dev/fuse", R_OK | W_OK) != 0) why = "no usable /dev/fuse";
    if (!why && ::access("/usr/bin/fusermount3", X_OK) != 0) why = "no fusermount3";
    if (why) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "cannot mount under CI: " << *why;
      GTEST_SKIP() << *why;
    }
    EndToEndTest::SetUp();
  }
  void TearDown() override { unmount(); }

  // Starts the mount and waits for its {"mounted": PATH} line. A `launcher` (a program and its
  // arguments, such as prlimit's) runs the mount program in its place: it must execute it
  // without forking, so that the mount's process is the one started here. `environment`
  // ("NAME=VALUE") is added to the program's.
  void startMount(std::vector<std::string> options = {"--poll", "1"},
                  const std::vector<std::string>& launcher = {},
                  const std::vector<std::string>& environment = {}) {
    std::vector<std::string> arguments = {"mount", mountPoint.path().string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (launcher.empty()) {
      mountProgram = std::make_unique<ChildProcess>(filesProgram, arguments, home, environment);
    } else {
      std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
      launched.push_back(filesProgram.string());
      launched.insert(launched.end(), arguments.begin(), arguments.end());
      mountProgram = std::make_unique<ChildProcess>(launcher[0], launched, home, environment);
    }
    std::optional<json::object> event = nextEvent();
    ASSERT_TRUE(event) << mountProgram->errors();
    ASSERT_EQ(*event, (json::object{{"mounted", mountPoint.path().string()}}));
  }

  // The next event line of the mount program; nothing once it has ended.
  std::optional<json::object> nextEvent() {
    std::optional<std::string> line = mountProgram->readLine();
    if (!line) return std::nullopt;
    json::value value = parseJSON(*line);
    EXPECT_TRUE(value.is_object()) << *line;
    return value.is_object() ? std::optional(value.as_object()) : std::nullopt;
  }

  // A path in the mount as the test reaches it.
  std::string mounted(const std::string& relative = "") const {
    return "/proc/" + std::to_string(mountProgram->pid()) + "/root" + mountPoint.path().string() +
           (relative.empty() ? "" : "/" + relative);
  }

  // Runs a command that reaches into the mount, killed if it takes more than 30 seconds.
  ProgramRun onMount(const std::vector<std::string>& command) {
    std::vector<std::string> arguments = {"-k", "5", "30"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return runProgram("/usr/bin/timeout", arguments, home);
  }
  // The same, inside the mount program's namespace (for fusermount3).
  ProgramRun inMountNamespace(const std::vector<std::string>& command) {
    std::vector<std::string> arguments = {"nsenter", "-t", std::to_string(mountProgram->pid()),
                                          "-m", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return onMount(arguments);
  }

  // The names `ls -A` shows in a folder of the mount, or nothing when it fails.
  std::optional<std::vector<std::string>> listMounted(const std::string& relative = "") {
    ProgramRun run = onMount({"ls", "-A", mounted(relative)});
    if (run.status != 0) return std::nullopt;
    return run.lines;
  }

  void unmount() {
    if (!mountProgram) return;
    inMountNamespace({"fusermount3", "-u", "-z", mountPoint.path().string()});
    mountProgram.reset();  // reaps it, killing it first if it is still running
  }

  TempDir mountPoint;
  std::unique_ptr<ChildProcess> mountProgram;
};

}  // namespace NorvaneFiles::testing
