// MountProbe: the mount probe program (tests/probe/mount_probe.cc) started in the isolated home
// and driven one command at a time, so that a test can hold files and folders of the mount open
// while the origin changes. The probe runs under `timeout`, and the test waits a bounded time for
// each answer: a hung mount fails the test instead of hanging it. A probe that once failed to
// answer answers nothing more (its answers would no longer match its commands).
//
// Whatever a probe holds open keeps the mount busy: a test keeps its probes until the mount is
// gone (MountProbeTest owns them for that).
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "probe/byte_runs.h"
#include "support/child_process.h"
#include "support/isolated_home.h"

namespace NorvaneFiles::testing {

// What a read through the probe gave: its bytes as runs ("61*4096 0a", see the probe), or the
// errno of its failure (kNoAnswer when the probe did not answer).
struct ProbeRead {
  static constexpr int kNoAnswer = -1;
  int error = 0;
  std::string runs;
  std::uint64_t count = 0;  // for a loop: the reads it made so far (0: none yet)
};

class MountProbe {
 public:
  static constexpr std::chrono::seconds kAnswerLimit{20};

  explicit MountProbe(const IsolatedHome& home)
      : process_("/usr/bin/timeout",
                 {"-s", "KILL", std::to_string(kLifetime.count()), NORVANE_MOUNT_PROBE}, home, {},
                 ChildProcess::Input::lines) {}

  // The bytes as the probe writes them: runs of one byte value.
  static std::string runsOf(const std::string& bytes) { return byteRuns(bytes); }

  // The probe's answer line; nothing when it gave none in time (which fails the test).
  std::optional<std::string> ask(const std::string& command) {
    if (broken_) return std::nullopt;
    bool silent = false;
    std::optional<std::string> line;
    if (process_.writeLine(command)) line = process_.readLine(kAnswerLimit, silent);
    if (!line) {
      broken_ = true;
      ADD_FAILURE() << "the probe gave no answer to `" << command << "` "
                    << (silent ? "within " + std::to_string(kAnswerLimit.count()) +
                                     " s: the mount hangs"
                               : "and ended")
                    << "; the probe's errors: " << process_.errors();
    }
    return line;
  }

  // 0, or the errno of the failure (ProbeRead::kNoAnswer when the probe did not answer).
  int open(const std::string& handle, const std::string& path) {
    return status(ask("open " + handle + " " + path));
  }
  int close(const std::string& handle) { return status(ask("close " + handle)); }
  int opendir(const std::string& handle, const std::string& path) {
    return status(ask("opendir " + handle + " " + path));
  }
  int closedir(const std::string& handle) { return status(ask("closedir " + handle)); }
  int loop(const std::string& handle, std::int64_t offset, std::int64_t length) {
    return status(
        ask("loop " + handle + " " + std::to_string(offset) + " " + std::to_string(length)));
  }

  ProbeRead pread(const std::string& handle, std::int64_t offset, std::int64_t length) {
    return readOf(
        ask("pread " + handle + " " + std::to_string(offset) + " " + std::to_string(length)),
        false);
  }
  ProbeRead cat(const std::string& path) { return readOf(ask("cat " + path), false); }
  // The last read of the handle's loop.
  ProbeRead last(const std::string& handle) { return readOf(ask("last " + handle), true); }

  // The names in the folder open as `handle`, sorted, read again from its start; nothing
  // when the read fails (`error` then says why).
  std::optional<std::vector<std::string>> readdir(const std::string& handle, int* error = nullptr) {
    std::optional<std::string> line = ask("readdir " + handle);
    if (error) *error = status(line);
    if (!line || !line->starts_with("ok")) return std::nullopt;
    std::vector<std::string> names;
    std::istringstream fields(*line);
    std::string name;
    std::getline(fields, name, '\t');  // "ok"
    while (std::getline(fields, name, '\t')) names.push_back(name);
    return names;
  }

  // 0, or the errno of setxattr(2).
  int setxattr(const std::string& name, const std::string& value, const std::string& path) {
    return status(ask("setxattr " + name + " " + value + " " + path));
  }
  // The attribute's value, or the errno of getxattr(2) (as "error ERRNO").
  std::string getxattr(const std::string& name, const std::string& path) {
    std::optional<std::string> line = ask("getxattr " + name + " " + path);
    if (!line) return "no answer";
    return line->starts_with("ok ") ? line->substr(3) : *line;
  }

  struct Status {
    int error = 0;
    long long size = -1;
    unsigned long long inode = 0;
  };
  Status stat(const std::string& path) {
    std::optional<std::string> line = ask("stat " + path);
    Status result{status(line)};
    if (result.error == 0) std::istringstream(line->substr(3)) >> result.size >> result.inode;
    return result;
  }

 private:
  static constexpr std::chrono::seconds kLifetime{110};

  static int status(const std::optional<std::string>& line) {
    if (!line) return ProbeRead::kNoAnswer;
    if (*line == "ok" || line->starts_with("ok ") || line->starts_with("ok\t")) return 0;
    int error = 0;
    if (line->starts_with("error ") && (std::istringstream(line->substr(6)) >> error)) {
      return error;
    }
    ADD_FAILURE() << "the probe's answer makes no sense: " << *line;
    return ProbeRead::kNoAnswer;
  }

  // "ok RUNS", "error ERRNO"; for a loop "ok COUNT RUNS", "error ERRNO COUNT" or "none".
  static ProbeRead readOf(const std::optional<std::string>& line, bool counted) {
    ProbeRead read;
    if (counted && line == "none") return read;
    read.error = status(line);
    if (!line) return read;
    std::istringstream fields(
        line->substr(line->find(' ') == std::string::npos ? line->size() : line->find(' ') + 1));
    if (read.error != 0) {
      int ignored;
      if (counted) fields >> ignored >> read.count;
      return read;
    }
    if (counted) fields >> read.count;
    std::getline(fields >> std::ws, read.runs);
    return read;
  }

  ChildProcess process_;
  bool broken_ = false;
};

}  // namespace NorvaneFiles::testing
