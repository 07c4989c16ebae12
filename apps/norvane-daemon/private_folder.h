// Folders under the user's home that only the user may enter: the configuration folder and the
// cache folder.
#pragma once

#include <filesystem>

namespace NorvaneDaemon {

// Creates `folder` and its missing parents below `home` (each new one with mode 0700), then
// makes sure `folder` itself is a real folder (not a link) owned by this user, with mode 0700.
// Throws std::system_error or std::runtime_error.
// REQUIRES: folder lies below home.
void makePrivateFolder(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace NorvaneDaemon
