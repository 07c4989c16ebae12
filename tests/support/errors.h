// Catching the errors that the library throws, and matching them.
#pragma once

#include <gmock/gmock.h>

#include "daemon/daemon_error.h"
#include "platform/ns_error.h"

namespace NorvaneFiles::testing {

// Runs f and gives the DaemonError it throws; fails the test when it throws none.
template <class F>
DaemonError daemonErrorOf(F&& f) {
  try {
    f();
  } catch (const DaemonError& error) {
    return error;
  }
  ADD_FAILURE() << "no DaemonError thrown";
  return DaemonError::refused("<none>");
}

// Runs f and gives the NSError of the PlatformError it throws; fails the test when it throws
// none.
template <class F>
NSError platformErrorOf(F&& f) {
  try {
    f();
  } catch (const PlatformError& error) {
    return error.error();
  }
  ADD_FAILURE() << "no PlatformError thrown";
  return {};
}

MATCHER_P2(IsDaemonError, kind, message, "") {
  *result_listener << "which is "
                   << (arg.kind() == DaemonError::Kind::refused ? "refused" : "unreachable")
                   << " \"" << arg.message() << "\"";
  return arg.kind() == kind && arg.message() == message;
}

inline constexpr auto kUnreachable = DaemonError::Kind::unreachable;
inline constexpr auto kRefused = DaemonError::Kind::refused;

}  // namespace NorvaneFiles::testing
