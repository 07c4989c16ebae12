/*
 * Builds the no-such-item error as plain data, copying the identifier's string so that the error
 * can outlive the identifier.
 */
#include "platform/item_identifier.h"

#include "platform/ns_error.h"

namespace NorvaneFiles {

NSError fileProviderErrorForNonExistentItemWithIdentifier(
    const NSFileProviderItemIdentifier& identifier) {
  return NSError{NSFileProviderErrorDomain,
                 NSFileProviderErrorNoSuchItem,
                 {{NSFileProviderErrorNonExistentItemIdentifierKey, identifier.rawValue()}}};
}

}  // namespace NorvaneFiles
