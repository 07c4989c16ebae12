#include "items/identifiers.h"

namespace NorvaneFiles {

NSFileProviderItemIdentifier identifier(const std::string& daemonId) {
  if (daemonId == rootID) return NSFileProviderRootContainerItemIdentifier;
  return NSFileProviderItemIdentifier(daemonId);
}

std::string daemonID(const NSFileProviderItemIdentifier& identifier) {
  if (identifier == NSFileProviderRootContainerItemIdentifier) return rootID;
  return identifier.rawValue();
}

}  // namespace NorvaneFiles
