// Where the daemon keeps its state by default: one database per origin folder, beside the
// configuration file, named by the folder's device and inode so that it follows the folder
// through renames and never mixes two folders: HOME/Library/Application Support/norvane/
// state-DEVICE-INODE.db.
#pragma once

#include <filesystem>

#include "origin.h"

namespace NorvaneDaemon {

std::filesystem::path defaultStatePath(const std::filesystem::path& home, OriginIdentity origin);

}  // namespace NorvaneDaemon
