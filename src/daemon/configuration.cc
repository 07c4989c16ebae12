#include "daemon/configuration.h"

#include <system_error>

#include <optional>
#include <string>

#include "daemon/daemon_error.h"
#include "platform/file_manager.h"
#include "platform/json.h"
#include "platform/ns_error.h"
#include "platform/user_database.h"

namespace NorvaneFiles {
namespace {

// Far more than a port and a token take.
constexpr std::size_t kMaxConfigurationSize = 64 * 1024;

[[noreturn]] void notRunning() { throw DaemonError::unreachable(kDaemonNotRunning); }

}  // namespace

std::filesystem::path currentHomeDirectory() {
  std::optional<std::filesystem::path> home;
  try {
    home = currentUserHome();
  } catch (const std::system_error& error) {
    // Out of descriptors or memory: no fault of the daemon's, and the caller is told so.
    throw PlatformError(
        errorWithDescription(NSPOSIXErrorDomain, error.code().value(), error.what()));
  }
  if (!home) notRunning();
  return *home;
}

std::filesystem::path configurationPath(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "norvane" / "files.json";
}

DaemonConfiguration readConfiguration() {
  // Whatever stands at the path but a readable regular file (a folder, a FIFO, a socket, a
  // dangling link) is no configuration; it is never waited on.
  std::optional<std::string> text = NSFileManager::defaultManager().contentsAtPath(
      configurationPath(currentHomeDirectory()), kMaxConfigurationSize);
  if (!text) notRunning();

  json::value value;
  try {
    value = parseJSON(*text);
  } catch (const std::exception&) {
    notRunning();
  }
  const json::object* object = value.if_object();
  if (!object) notRunning();
  auto port = asWholeNumber(member(*object, "port"));
  const json::string* token = asString(member(*object, "token"));
  if (!port || !token) notRunning();
  // A port outside 0..65535 names no TCP port: refuse it before any socket exists.
  if (*port < 0 || *port > 65535) notRunning();
  return DaemonConfiguration{static_cast<std::uint16_t>(*port), std::string(*token)};
}

}  // namespace NorvaneFiles
