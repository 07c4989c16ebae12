// The error a content fetch reports when its download fails.
#pragma once

#include <exception>

#include "platform/item_identifier.h"
#include "platform/ns_error.h"
#include "platform/progress.h"

namespace NorvaneFiles {

// The user's cancellation: NSCocoaErrorDomain 3072, no user info.
NSError userCancelledError();

// The user's cancellation when the progress object was cancelled, whatever the download failed
// with; otherwise providerError of the failure for the item.
NSError fetchFailure(const NSProgress& progress, std::exception_ptr failure,
                     const NSFileProviderItemIdentifier& identifier);

}  // namespace NorvaneFiles
