/*
 * Turns a failed download into the error to report, reading the cancel flag at that moment, so a
 * cancel just after the failure still wins.
 */
#include "content/fetch_failure.h"

#include "extension/provider_error.h"

namespace NorvaneFiles {

NSError userCancelledError() { return NSError{NSCocoaErrorDomain, NSUserCancelledError, {}}; }

NSError fetchFailure(const NSProgress& progress, std::exception_ptr failure,
                     const NSFileProviderItemIdentifier& identifier) {
  if (progress.isCancelled()) return userCancelledError();
  return providerError(failure, identifier);
}

}  // namespace NorvaneFiles
