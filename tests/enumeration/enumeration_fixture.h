// A fixture for the enumerator's tests: a test home, a scripted daemon in it, a recording
// observer, and the ways the daemon can be out of reach.
#pragma once

#include <gmock/gmock.h>
#include <memory>
#include <optional>
#include <string>

#include "daemon/daemon_error.h"
#include "enumeration/enumerator.h"
#include "support/item_objects.h"
#include "support/recording_observer.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles::testing {

// The JSON text of an item object in the daemon's root folder: a file when SIZE is given, a
// folder otherwise.
inline std::string daemonItemText(const std::string& id,
                                  std::optional<std::int64_t> size = std::nullopt) {
  return json::serialize(daemonItemObject(id, "root", id + ".txt", size));
}

// How the daemon can be out of reach, each with the message that the daemon link reports.
enum class Unreachable { notRunning, doesNotAnswer, closesTheConnection };

inline const char* messageOf(Unreachable how) {
  switch (how) {
    case Unreachable::notRunning:
      return kDaemonNotRunning;
    case Unreachable::doesNotAnswer:
      return kDaemonDoesNotAnswer;
    case Unreachable::closesTheConnection:
      return kDaemonClosedConnection;
  }
  return "";
}

inline void PrintTo(Unreachable how, std::ostream* out) { *out << messageOf(how); }

// A name for a value-parameterised test over the ways to be out of reach.
inline std::string nameOf(Unreachable how) {
  switch (how) {
    case Unreachable::notRunning:
      return "NotRunning";
    case Unreachable::doesNotAnswer:
      return "DoesNotAnswer";
    case Unreachable::closesTheConnection:
      return "ClosesTheConnection";
  }
  return "";
}

inline const Unreachable kEveryUnreachable[] = {Unreachable::notRunning, Unreachable::doesNotAnswer,
                                                Unreachable::closesTheConnection};

class EnumerationTest : public ::testing::Test {
 protected:
  // Makes the next request fail as `how` says.
  void makeUnreachable(Unreachable how) {
    switch (how) {
      case Unreachable::notRunning:
        home.removeConfiguration();
        break;
      case Unreachable::doesNotAnswer: {
        int port;
        {
          ScriptedDaemon gone(home);
          port = gone.port();
        }
        home.writeConfiguration("{\"port\": " + std::to_string(port) + ", \"token\": \"t\"}");
        break;
      }
      case Unreachable::closesTheConnection:
        daemon.script({Close{}});
        break;
    }
  }

  TestHome home;
  ScriptedDaemon daemon{home};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

}  // namespace NorvaneFiles::testing
