// The per-user configuration file that the daemon writes:
// HOME/Library/Application Support/norvane/files.json, HOME being the user database's home of
// the real user id. It is read afresh for every request; nothing of it is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace NorvaneFiles {

struct DaemonConfiguration {
  std::uint16_t port = 0;
  std::string token;
};

// The home directory of the real user id, currentUserHome(). Throws DaemonError unreachable "the
// daemon is not running" when there is none.
std::filesystem::path currentHomeDirectory();

// The configuration file's path under a home directory.
std::filesystem::path configurationPath(const std::filesystem::path& home);

// Reads and checks the configuration file. Every unusable file (absent, unreadable, not a
// regular file, over 64 KiB, not a JSON object, "port" not an integral number from 0 to 65535,
// "token" not a string) throws DaemonError unreachable "the daemon is not running".
DaemonConfiguration readConfiguration();

}  // namespace NorvaneFiles
