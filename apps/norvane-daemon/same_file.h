// Whether a path still names a file or folder the daemon has open: what a daemon that holds a
// lock file or a folder asks before it trusts the path, since either can be taken away, or
// replaced, while it runs.
#pragma once

#include <filesystem>

namespace NorvaneDaemon {

// Whether `path` (a link at it not followed) names the file open as `descriptor`: the same
// device and inode. When not, errno tells why: 0 when another file is there, else lstat's error
// (ENOENT: nothing is there).
bool namesOpenFile(const std::filesystem::path& path, int descriptor);

}  // namespace NorvaneDaemon
