// norvane-files status MOUNTDIR [--json] [--watch]: the state of a mount's cache, read from the
// extended attribute user.norvane.status of the mount's root (one JSON object; see
// status_view.h). Shown for a person, or with --json as the object on one line. With --watch,
// shown again every second until SIGINT or SIGTERM: the screen is cleared before each view when
// standard output is a terminal; otherwise views follow each other, a blank line between two
// (with --json, one line each).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "attribute_value.h"
#include "command.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "status_view.h"

namespace NorvaneFiles::console {
namespace {

constexpr const char* kStatusAttribute = "user.norvane.status";
constexpr auto kRedrawPeriod = std::chrono::seconds(1);

struct StatusOptions {
  std::string mountPoint;
  bool json = false;
  bool watch = false;
};

// A failure to show the status, as the message printed after "norvane-files: ".
struct StatusFailure {
  std::string message;
};

// The status object of the mount, or why there is none.
json::object readStatus(const std::string& mountPoint) {
  const std::string shownPath = escapeControlCharacters(mountPoint);
  int error = 0;
  std::string text = readAttribute(mountPoint, kStatusAttribute, error);
  if (error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP) {
    throw StatusFailure{shownPath + " is not a Norvane mount (no status)"};
  }
  if (error != 0) throw StatusFailure{shownPath + ": " + std::strerror(error)};
  try {
    return parseStatus(text);
  } catch (const StatusTextError& bad) {
    throw StatusFailure{shownPath + ": " + bad.what()};
  }
}

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text of one view, line feeds included.
std::string viewText(const json::object& status, bool asJSON) {
  if (asJSON) return writeJSON(status) + "\n";
  std::string text;
  for (const std::string& line : statusViewLines(status, unixNow())) text += line + "\n";
  return text;
}

// SIGINT and SIGTERM, caught while an object lives: each makes waitUntil() return true. The
// handler only writes a byte to a pipe, so a signal taken on any thread wakes the wait.
class WatchSignals {
 public:
  WatchSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    readEnd_ = UniqueFd(fds[0]);
    writeEnd_ = UniqueFd(fds[1]);
    writeFd_ = fds[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
      const int saved = errno;
      const char byte = 1;
      (void)!::write(writeFd_, &byte, 1);
      errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
  }
  ~WatchSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    writeFd_ = -1;
  }
  WatchSignals(const WatchSignals&) = delete;
  WatchSignals& operator=(const WatchSignals&) = delete;

  // Waits until `deadline`; true when a signal came first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{readEnd_.get(), POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  static inline volatile std::sig_atomic_t writeFd_ = -1;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  struct sigaction previous_[std::size(kSignals)]{};
};

int run(const StatusOptions& options) {
  try {
    if (!options.watch) {
      std::fputs(viewText(readStatus(options.mountPoint), options.json).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    WatchSignals signals;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    auto next = std::chrono::steady_clock::now();
    for (bool first = true;; first = false) {
      std::string text = viewText(readStatus(options.mountPoint), options.json);
      if (terminal && !options.json) {
        text = "\033[H\033[2J" + text;  // home, then clear the screen
      } else if (!first && !options.json) {
        text = "\n" + text;
      }
      std::fputs(text.c_str(), stdout);
      if (std::fflush(stdout) != 0) return 1;
      next += kRedrawPeriod;
      if (signals.waitUntil(next)) return 0;
    }
  } catch (const StatusFailure& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "norvane-files: %s\n", failure.message.c_str());
    return 1;
  }
}

}  // namespace

void addStatusCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand(
      "status", "Show the state of a mount's cache: its use, pinned items, downloads");
  auto options = std::make_shared<StatusOptions>();
  command->add_option("MOUNTDIR", options->mountPoint, "the folder the tree is mounted on")
      ->required();
  command->add_flag("--json", options->json, "print the status as one line of JSON");
  command->add_flag("--watch", options->watch,
                    "show the status again every second until interrupted");
  command->callback(
      [&selected, options] { selected = [options](Extension&) { return run(*options); }; });
}

}  // namespace NorvaneFiles::console
