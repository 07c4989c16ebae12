// DaemonError: how the daemon link fails. `unreachable` means the daemon could not be reached or
// the connection broke; `refused` means it refused the request or answered with something that
// is not an object. Each carries a human-readable message.
#pragma once

#include <exception>
#include <string>

namespace NorvaneFiles {

class DaemonError : public std::exception {
 public:
  enum class Kind { unreachable, refused };

  static DaemonError unreachable(std::string message) {
    return DaemonError(Kind::unreachable, std::move(message));
  }
  static DaemonError refused(std::string message) {
    return DaemonError(Kind::refused, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  DaemonError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// The messages of `unreachable` and the one built-in `refused` message.
inline constexpr const char* kDaemonNotRunning = "the daemon is not running";
inline constexpr const char* kDaemonDoesNotAnswer = "the daemon does not answer";
inline constexpr const char* kDaemonClosedConnection = "the daemon closed the connection";
inline constexpr const char* kAnswerNotAnObject = "an answer that is not an object";

}  // namespace NorvaneFiles
