// What every item answers whatever the daemon says: capabilities, file-system flags and the one
// shared version. Daemon items and local items alike use these.
#pragma once

#include <memory>

#include "platform/file_provider_item.h"

namespace NorvaneFiles {

// Reading, writing, renaming and deleting (raw 43), for folders and files alike.
NSFileProviderItemCapabilities itemCapabilities(bool folder);
// Readable and writable; executable (searchable) for folders: raw 7 for a folder, 6 for a file.
NSFileProviderFileSystemFlags itemFlags(bool folder);
// The version of every item: content and metadata version each the one byte '1'. Made once, on
// first use, and shared read-only by all threads.
const std::shared_ptr<const NSFileProviderItemVersion>& firstVersion();

}  // namespace NorvaneFiles
