/*
 * Starts a program in an isolated home and lets a test talk to it line by line. The constructor
 * prepares strings and descriptors, forks, and keeps the test's ends of the output pipe and the
 * input socket; readLine() cuts lines out of `buffer_`, which it refills from the pipe. wait()
 * reaps the child and stores the result in `status_`, which from then on keeps signal() and the
 * destructor away from the process id. Read the output to its end before calling wait(), as
 * runProgram() does, or a child blocked on a full pipe never ends.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/isolation.h"

extern char** environ;

namespace NorvaneFiles::testing {
namespace {

// Applies to each readLine() call afresh, not to the whole run.
constexpr int kSilenceLimitMs = 60'000;

// NAME=VALUE strings for the child: the test's environment, HOME replaced, `extra` added (an
// extra NAME replaces the test's own).
std::vector<std::string> childEnvironment(const IsolatedHome& home,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> result = extra;
  result.push_back("HOME=" + home.seenAs().string());
  // Compares only the part before '='. With "LANG=C" in `extra`, an inherited "LANG=de" has the
  // name "LANG", is found and is left out. `result` grows during the loop below, so a name
  // repeated in the environment is taken once.
  auto named = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto& mine : result) {
      if (mine.substr(0, mine.find('=')) == name) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry; ++entry) {
    if (!named(*entry)) result.emplace_back(*entry);
  }
  return result;
}

// The pointers lead into `strings`, which must outlive them unchanged. The closing null is how
// exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A bare write(2) is allowed between fork and exec, where stdio or an allocation could hang on a
// lock copied in its held state. A failed write is ignored, as the exit code still tells.
void writeText(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const IsolatedHome& home,
                           const std::vector<std::string>& environment, Input input) {
  // Everything the child needs is prepared here: between fork and exec it only makes system
  // calls. The program is opened now, since it may lie below the home that the bind hides.
  std::vector<std::string> argv{program.filename().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = childEnvironment(home, environment);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envpPointers = pointers(envp);
  std::string folder = home.path().string();
  std::string seenAs = home.seenAs().string();
  std::string errorPath = (scratch_.path() / "stderr").string();
  std::vector<ExtraMount> mounts;
  for (const IsolatedHome::Mount& mount : home.mounts()) {
    mounts.push_back(
        {mount.path.c_str(), mount.tmpfsOptions.empty() ? nullptr : mount.tmpfsOptions.c_str()});
  }

  // O_PATH is enough for fexecve. Because the descriptor closes on exec, a script with a "#!" line
  // cannot be started this way: its interpreter would no longer find it.
  UniqueFd programFd(::open(program.c_str(), O_PATH | O_CLOEXEC));
  UniqueFd errorFd(::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd nullFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The -1 values leave the UniqueFd objects below empty if pipe2 is not reached or fails.
  int pipeFds[2] = {-1, -1};
  bool piped = programFd && errorFd && nullFd && ::pipe2(pipeFds, O_CLOEXEC) == 0;
  UniqueFd pipeRead(pipeFds[0]);
  UniqueFd pipeWrite(pipeFds[1]);
  // Standard input as a socket, so that a write to a child gone away fails instead of raising
  // SIGPIPE in the test (send with MSG_NOSIGNAL).
  int inputFds[2] = {-1, -1};
  if (piped && input == Input::lines) {
    piped = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputFds) == 0;
  }
  // Both ends stay empty for Input::none, and the child then gets /dev/null as its standard input.
  UniqueFd inputMine(inputFds[0]);
  UniqueFd inputTheirs(inputFds[1]);
  if (!piped) {
    ADD_FAILURE() << "cannot prepare " << program << ": " << std::strerror(errno);
  } else {
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the test died before prctl took effect, no death signal would follow; a changed parent
      // id reveals that case.
      if (::getppid() != parent) _exit(125);
      ::dup2(inputTheirs ? inputTheirs.get() : nullFd.get(), 0);
      ::dup2(pipeWrite.get(), 1);
      ::dup2(errorFd.get(), 2);
      // Exit codes tell the stages apart: 125 for a lost parent, 126 for the isolated home or the
      // chdir, 127 for the exec. _exit keeps the child from flushing stdio buffers copied from the
      // test.
      int failed = enterIsolatedHome(folder.c_str(), seenAs.c_str(), mounts.data(), mounts.size());
      if (failed != 0) {
        writeText(2, "cannot enter the isolated home\n");
        _exit(126);
      }
      if (::chdir("/") != 0) _exit(126);
      ::fexecve(programFd.get(), argvPointers.data(), envpPointers.data());
      writeText(2, "cannot execute the program\n");
      _exit(127);
    }
    if (child < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    pid_ = child;
    // The test's copies of the child's ends close when the constructor returns. Were `pipeWrite`
    // kept open here, readLine() would never see the end of the output.
    output_ = std::move(pipeRead);
    input_ = std::move(inputMine);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Without the kill before it, this would block until the child ended by itself.
    wait();
  }
}

std::optional<std::string> ChildProcess::readLine() {
  bool silent = false;
  std::optional<std::string> line = readLine(std::chrono::milliseconds(kSilenceLimitMs), silent);
  if (silent)
    ADD_FAILURE() << "the program printed nothing for a minute; its errors:\n" << errors();
  return line;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit, bool& silent) {
  silent = false;
  // Fixed once, so a child that sends fragments without a line feed cannot extend its time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines: from "a\nb\nc" this returns "a" and leaves "b\nc" for
    // later calls. An empty line comes back as an empty string, distinct from the end of the
    // output.
    auto feed = buffer_.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return line;
    }
    if (!output_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{output_.get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which still
    // picks up data that is already there.
    int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      silent = true;
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Marks the end for later calls. A remaining "tail" becomes "tail\n" and is returned by the
      // next turn of the loop; the call after that gives nothing.
      output_.reset();
      if (buffer_.empty()) return std::nullopt;
      buffer_.push_back('\n');  // a last line without its line feed
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::writeLine(const std::string& line) {
  if (!input_) return false;
  std::string bytes = line + "\n";
  // send may take only part of the bytes, so the loop goes on from `sent`.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(input_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ChildProcess::readAll() {
  std::string all;
  while (auto line = readLine()) all += *line + "\n";
  return all;
}

std::string ChildProcess::errors() const { return readFile(scratch_.path() / "stderr"); }

void ChildProcess::signal(int number) {
  // After reaping, the id may belong to another process, and kill with -1 would signal every
  // process the test may reach.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

int ChildProcess::wait() {
  // A child can be reaped once; repeated calls need the stored result.
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, const IsolatedHome& home,
                      const std::vector<std::string>& environment) {
  ChildProcess child(program, arguments, home, environment);
  ProgramRun run;
  while (auto line = child.readLine()) run.lines.push_back(std::move(*line));
  run.status = child.wait();
  // Read after wait(), when the child can add nothing more to the file.
  run.errors = child.errors();
  return run;
}

}  // namespace NorvaneFiles::testing
