/*
 * Gives items their fixed capabilities, flags and version; of these, only the flags depend on the
 * folder argument.
 */
#include "items/item_traits.h"

namespace NorvaneFiles {

NSFileProviderItemCapabilities itemCapabilities(bool /*folder*/) {
  return Capabilities::allowsReading | Capabilities::allowsWriting | Capabilities::allowsRenaming |
         Capabilities::allowsDeleting;
}

NSFileProviderFileSystemFlags itemFlags(bool folder) {
  auto flags = FileSystemFlags::userReadable | FileSystemFlags::userWritable;
  return folder ? flags | FileSystemFlags::userExecutable : flags;
}

const std::shared_ptr<const NSFileProviderItemVersion>& firstVersion() {
  // Initialising a function-local static is thread-safe, so concurrent first calls still build one
  // version.
  static const auto version = std::make_shared<const NSFileProviderItemVersion>("1", "1");
  return version;
}

}  // namespace NorvaneFiles
