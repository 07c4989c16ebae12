// Conversions between the daemon's ids and the service's item identifiers. Only the root is
// translated: the daemon calls it "root", the service NSFileProviderRootContainerItemIdentifier.
#pragma once

#include <string>

#include "platform/item_identifier.h"

namespace NorvaneFiles {

// "root" gives the root container identifier; any other id the identifier with that text.
NSFileProviderItemIdentifier identifier(const std::string& daemonId);
// The root container gives "root"; any other identifier its own text.
std::string daemonID(const NSFileProviderItemIdentifier& identifier);

}  // namespace NorvaneFiles
