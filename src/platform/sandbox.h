// The app sandbox's read rule: under the home directory the extension may read only three
// folders, "Library/Application Support/norvane", "Library/Caches/norvane" and
// "Library/Caches/Norvane", HOME being the user database's home of the real user id.
// Thread-safe: no shared state; the home and the folders' real paths are looked up afresh on
// every check.
#pragma once

#include <filesystem>
#include <vector>

namespace NorvaneFiles {

// The three folders under the current home directory; none when the user database gives no
// home.
std::vector<std::filesystem::path> sandboxReadableFolders();

// True when the file open at `descriptor` lies, every link resolved, inside one of the readable
// folders (themselves resolved). The check is on the file that was opened, not on a name, so a
// link swapped in after the check cannot lead elsewhere. Fails closed: a descriptor whose path
// cannot be found is not readable. Throws std::system_error when it cannot find out (the user
// database cannot be read for want of descriptors or memory): that is no refusal.
bool sandboxAllowsReading(int descriptor);

}  // namespace NorvaneFiles
