/*
 * Swaps the root's name between daemon and service. Items read from the daemon use one direction,
 * requests to it the other.
 */
#include "items/identifiers.h"

#include "daemon/protocol.h"

namespace NorvaneFiles {

NSFileProviderItemIdentifier identifier(const std::string& daemonId) {
  if (daemonId == Protocol::kRootID) return NSFileProviderRootContainerItemIdentifier;
  return NSFileProviderItemIdentifier(daemonId);
}

std::string daemonID(const NSFileProviderItemIdentifier& identifier) {
  if (identifier == NSFileProviderRootContainerItemIdentifier) return Protocol::kRootID;
  return identifier.rawValue();
}

}  // namespace NorvaneFiles
