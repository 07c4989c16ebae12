/*
 * Gives tests a folder on an XFS file system with reflinks, made from an image file in a scratch
 * folder. A helper process mounts the image in its own mount namespace, and the test reaches it
 * through /proc/<pid>/root, so the folder exists just as long as the helper lives. Closing the
 * helper's standard input ends it, which is why the object holds that descriptor. unavailable()
 * goes through the same start and stop once per test process and remembers why it failed, if it
 * did.
 */
#include "support/cloning_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace NorvaneFiles::testing {
namespace {

// XFS's smallest file system; the image is sparse, so it costs only what the tests write.
constexpr off_t kImageSize = off_t{320} << 20;

// Runs a program to its end with its output discarded; its exit status, or -1.
int run(const std::vector<std::string>& arguments) {
  // execvp wants writable char pointers; they lead into `copy`, which must not change after this.
  std::vector<char*> argv;
  std::vector<std::string> copy = arguments;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    // Reached when the program cannot be executed, so a missing mkfs.xfs appears to the caller as
    // a nonzero status.
    _exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Makes the image in `scratch` and starts the helper that mounts it at `scratch`/mnt inside a
// mount namespace of its own, then prints "ready" and waits for its standard input to close.
// Gives the helper's id and the write end of its standard input, or why it failed.
struct Helper {
  pid_t pid = -1;
  UniqueFd input;
  // Empty means success. A failure can come with a live `pid`, so callers pass the helper to
  // stopHelper() in both cases.
  std::string failure;
};

Helper startHelper(const std::filesystem::path& scratch) {
  Helper helper;
  const std::string image = (scratch / "xfs.img").string();
  const std::string folder = (scratch / "mnt").string();
  {
    UniqueFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Sets the length without writing data: 320 << 20 is 335544320 bytes, with hardly any disk
    // space used yet.
    if (!file || ::ftruncate(file.get(), kImageSize) != 0) {
      helper.failure = std::string("cannot make the image: ") + std::strerror(errno);
      return helper;
    }
  }
  std::filesystem::create_directory(folder);
  if (run({"mkfs.xfs", "-q", "-m", "reflink=1", image}) != 0) {
    helper.failure = "mkfs.xfs failed or is missing (xfsprogs)";
    return helper;
  }
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    helper.failure = "pipe";
    return helper;
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    helper.failure = "pipe";
    return helper;
  }
  UniqueFd inputRead(input[0]), inputWrite(input[1]), outputRead(output[0]), outputWrite(output[1]);
  // The paths arrive as $1 and $2, so spaces in them do no harm. "ready" is printed only after a
  // successful mount, and exec lets cat take over the shell's process id, which keeps the
  // namespace alive under the id that fork returned.
  const std::string script = "mount -o loop \"$1\" \"$2\" && echo ready && exec cat >/dev/null";
  // Private propagation keeps the mount out of the test's own namespace. unshare executes the
  // shell without forking, so the process id stays the same; the argument "sh" becomes $0.
  std::vector<std::string> arguments = {"unshare", "--mount", "--propagation", "private", "--",
                                        "/bin/sh", "-c",      script,          "sh",      image,
                                        folder};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(125);
    ::dup2(inputRead.get(), 0);
    ::dup2(outputWrite.get(), 1);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) {
    helper.failure = "fork";
    return helper;
  }
  helper.pid = child;
  helper.input = std::move(inputWrite);
  // Must come before the read: with this copy open, a helper that failed to mount would leave the
  // read waiting forever instead of giving end of file.
  outputWrite.reset();
  char line[16] = {};
  ssize_t got;
  do {
    got = ::read(outputRead.get(), line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || std::string(line, static_cast<std::size_t>(got)) != "ready\n") {
    helper.failure =
        "cannot mount an XFS image in a mount namespace (root and loop devices needed)";
  }
  return helper;
}

void stopHelper(Helper& helper) {
  // Closing comes first, because cat ends only at the end of its input; waiting before that would
  // hang. Close-on-exec keeps a copy of this write end out of the helper itself.
  helper.input.reset();
  if (helper.pid > 0) {
    int status = 0;
    while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call harmless, as the id may be in use by another process after the wait.
    helper.pid = -1;
  }
}

}  // namespace

CloningFolder::CloningFolder() {
  Helper helper = startHelper(scratch_.path());
  if (!helper.failure.empty()) {
    ADD_FAILURE() << helper.failure;
    stopHelper(helper);
    return;
  }
  helper_ = helper.pid;
  keepAlive_ = std::move(helper.input);
  // The path is made relative to "/" because joining an absolute path would discard the /proc
  // prefix. For helper 4321 and scratch folder /tmp/x the result is /proc/4321/root/tmp/x/mnt.
  path_ = std::filesystem::path("/proc") / std::to_string(helper_) / "root" /
          std::filesystem::relative(scratch_.path() / "mnt", "/");
}

CloningFolder::~CloningFolder() {
  Helper helper{helper_, std::move(keepAlive_), {}};
  stopHelper(helper);
}

std::filesystem::path CloningFolder::write(const std::filesystem::path& relative,
                                           const std::string& bytes) const {
  auto target = path_ / relative;
  // The stream is a temporary, closed at the end of this statement, so its buffer is flushed
  // before the path is returned. The parent folder must exist, as ofstream creates none.
  std::ofstream(target, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return target;
}

std::optional<std::string> CloningFolder::unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // The trial makes and mounts a whole image, so it runs once and later calls get the stored
  // reason.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "making a cloning file system needs root";
      return;
    }
    TempDir scratch;
    Helper helper = startHelper(scratch.path());
    if (!helper.failure.empty()) reason = helper.failure;
    // Comes before `scratch` is destroyed, so the helper is gone when its image and mount point
    // are removed.
    stopHelper(helper);
  });
  return reason;
}

}  // namespace NorvaneFiles::testing
