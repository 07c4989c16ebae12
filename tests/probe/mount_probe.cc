// mount-probe: a program that end-to-end tests drive step by step to hold files and folders of
// the mount open across remote changes, which `cat` and `ls` cannot do. It reads one command a
// line on standard input and answers each with one line on standard output, flushed at once:
//
//   open H PATH          opens PATH read-only as handle H        ok | error ERRNO
//   pread H OFFSET LEN   one pread (through the page cache)       ok RUNS | error ERRNO
//   loop H OFFSET LEN    a thread preads H in a tight loop        ok
//   last H               the loop's last read and its read count  ok COUNT RUNS | error ERRNO COUNT
//                                                                 | none
//   close H              ends H's loop, closes H                  ok | error ERRNO
//   opendir H PATH       opendir(3), reading nothing              ok | error ERRNO
//   readdir H            rewinddir(3), then every entry          ok<TAB>NAME<TAB>NAME... (sorted,
//                                                                 "." and ".." left out)
//                                                                 | error ERRNO
//   closedir H                                                    ok | error ERRNO
//   stat PATH            stat(2)                                  ok SIZE INODE | error ERRNO
//   cat PATH             opens, reads to the end, closes          ok RUNS | error ERRNO
//   setxattr N V PATH    setxattr(2) of attribute N to value V    ok | error ERRNO
//   getxattr N PATH      getxattr(2) of attribute N               ok VALUE | error ERRNO
//   quit                                                          ok, then the program ends
//
// RUNS are the bytes read as space-separated runs: "61*4096" for 4096 bytes 0x61, "0a" for one
// byte 0x0a. A command it cannot parse is answered "usage ...". PATH is the rest of the line.
// The probe ends with its parent (a `timeout` that bounds it), and when its input ends.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/byte_runs.h"

namespace {

std::string runsOf(const char* bytes, std::size_t size) {
  return NorvaneFiles::testing::byteRuns(std::string_view(bytes, size));
}

std::string failed(int error) { return "error " + std::to_string(error); }

// The bytes a pread gave, or its errno.
struct Read {
  int error = 0;
  std::string bytes;
};

Read readAt(int fd, std::int64_t offset, std::size_t length) {
  Read read;
  read.bytes.resize(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, read.bytes.data() + got, length - got, offset + std::int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read{errno, {}};
    if (n == 0) break;
    got += std::size_t(n);
  }
  read.bytes.resize(got);
  return read;
}

std::string answer(const Read& read) {
  if (read.error) return failed(read.error);
  std::string runs = runsOf(read.bytes.data(), read.bytes.size());
  return runs.empty() ? "ok" : "ok " + runs;
}

// A thread that preads one range of an open file again and again.
class Loop {
 public:
  Loop(int fd, std::int64_t offset, std::size_t length)
      : thread_([this, fd, offset, length](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Read read = readAt(fd, offset, length);
            std::lock_guard lock(mutex_);
            last_ = std::move(read);
            ++count_;
          }
        }) {}

  std::string last() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return "none";
    if (last_.error) return failed(last_.error) + " " + std::to_string(count_);
    return "ok " + std::to_string(count_) + " " + runsOf(last_.bytes.data(), last_.bytes.size());
  }

 private:
  std::mutex mutex_;
  Read last_;
  std::uint64_t count_ = 0;
  std::jthread thread_;  // last, so that it ends before the state it uses goes
};

struct File {
  int fd = -1;
  std::unique_ptr<Loop> loop;
};

class Probe {
 public:
  ~Probe() {
    for (auto& [name, file] : files_) {
      file.loop.reset();
      ::close(file.fd);
    }
    for (auto& [name, folder] : folders_) ::closedir(folder);
  }

  // The answer to one command line; `quit` is set by the command that ends the probe.
  std::string run(const std::string& line, bool& quit) {
    std::istringstream words(line);
    std::string command, handle;
    words >> command;
    if (command == "quit") {
      quit = true;
      return "ok";
    }
    if (command == "stat") return stat(rest(words));
    if (command == "cat") return cat(rest(words));
    if (command == "setxattr" || command == "getxattr") {
      std::string name, value;
      words >> name;
      if (command == "setxattr") words >> value;
      std::string path = rest(words);
      if (name.empty() || path.empty()) return "usage: " + line;
      return command == "setxattr" ? setAttribute(path, name, value) : getAttribute(path, name);
    }
    words >> handle;
    if (handle.empty()) return "usage: " + line;
    if (command == "open") return open(handle, rest(words));
    if (command == "opendir") return opendir(handle, rest(words));
    if (command == "readdir") return readdir(handle);
    if (command == "closedir") return closedir(handle);
    if (command == "close") return close(handle);
    if (command == "last") {
      auto found = files_.find(handle);
      if (found == files_.end() || !found->second.loop) return "usage: no loop " + handle;
      return found->second.loop->last();
    }
    std::int64_t offset = -1, length = -1;
    words >> offset >> length;
    auto found = files_.find(handle);
    if (found == files_.end() || offset < 0 || length < 0) return "usage: " + line;
    if (command == "pread") return answer(readAt(found->second.fd, offset, std::size_t(length)));
    if (command == "loop" && !found->second.loop) {
      found->second.loop = std::make_unique<Loop>(found->second.fd, offset, std::size_t(length));
      return "ok";
    }
    return "usage: " + line;
  }

 private:
  static std::string rest(std::istringstream& words) {
    std::string text;
    std::getline(words >> std::ws, text);
    return text;
  }

  std::string open(const std::string& handle, const std::string& path) {
    if (path.empty() || files_.contains(handle)) return "usage: open " + handle;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    files_[handle].fd = fd;
    return "ok";
  }

  std::string close(const std::string& handle) {
    auto found = files_.find(handle);
    if (found == files_.end()) return "usage: close " + handle;
    found->second.loop.reset();
    int result = ::close(found->second.fd);
    int error = errno;
    files_.erase(found);
    return result == 0 ? "ok" : failed(error);
  }

  std::string opendir(const std::string& handle, const std::string& path) {
    if (path.empty() || folders_.contains(handle)) return "usage: opendir " + handle;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return failed(errno);
    folders_[handle] = folder;
    return "ok";
  }

  std::string readdir(const std::string& handle) {
    auto found = folders_.find(handle);
    if (found == folders_.end()) return "usage: readdir " + handle;
    ::rewinddir(found->second);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(found->second);
      if (!entry) break;
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) return failed(errno);
    std::sort(names.begin(), names.end());
    std::string out = "ok";
    for (const std::string& name : names) out += "\t" + name;
    return out;
  }

  std::string closedir(const std::string& handle) {
    auto found = folders_.find(handle);
    if (found == folders_.end()) return "usage: closedir " + handle;
    int result = ::closedir(found->second);
    int error = errno;
    folders_.erase(found);
    return result == 0 ? "ok" : failed(error);
  }

  static std::string stat(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return failed(errno);
    return "ok " + std::to_string(status.st_size) + " " + std::to_string(status.st_ino);
  }

  static std::string setAttribute(const std::string& path, const std::string& name,
                                  const std::string& value) {
    if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      return failed(errno);
    }
    return "ok";
  }

  static std::string getAttribute(const std::string& path, const std::string& name) {
    char value[4096];
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size < 0) return failed(errno);
    return "ok " + std::string(value, std::size_t(size));
  }

  static std::string cat(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    Read read;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read.error = errno;
        break;
      }
      if (n == 0) break;
      read.bytes.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return answer(read);
  }

  std::map<std::string, File> files_;
  std::map<std::string, DIR*> folders_;
};

}  // namespace

int main() {
  // Ends with the `timeout` that bounds it, whatever ends that one.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  Probe probe;
  bool quit = false;
  for (std::string line; !quit && std::getline(std::cin, line);) {
    std::cout << probe.run(line, quit) << std::endl;  // endl: every answer is flushed
  }
  return 0;
}
