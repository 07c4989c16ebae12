/*
 * Builds the default database path: device 66 and inode 1234 give state-66-1234.db in the
 * configuration file's folder.
 */
#include "state_location.h"

#include <string>

#include "daemon/configuration.h"

namespace NorvaneDaemon {

std::filesystem::path defaultStatePath(const std::filesystem::path& home, OriginIdentity origin) {
  return NorvaneFiles::configurationPath(home).parent_path() /
         ("state-" + std::to_string(origin.device) + "-" + std::to_string(origin.inode) + ".db");
}

}  // namespace NorvaneDaemon
