/*
 * Sorts a captured exception by rethrowing it, then turns a daemon failure into a service error by
 * its kind and, for refusals, its exact message text.
 */
#include "extension/provider_error.h"

#include "daemon/daemon_error.h"
#include "daemon/protocol.h"
#include "extension/logger.h"

namespace NorvaneFiles {
namespace {

NSError translate(const DaemonError& error,
                  const std::optional<NSFileProviderItemIdentifier>& item) {
  if (error.kind() == DaemonError::Kind::unreachable) {
    logger().error("daemon unreachable: {}", error.message());
    return NSError{NSFileProviderErrorDomain, NSFileProviderErrorServerUnreachable, {}};
  }
  // Without an item there is nothing to name in the error, so this refusal falls through to the
  // last case and is logged as a general one. A failed change enumeration, which passes no item,
  // ends there.
  if (error.message() == Protocol::Refused::kNoSuchItem && item) {
    return fileProviderErrorForNonExistentItemWithIdentifier(*item);
  }
  if (error.message() == Protocol::Refused::kExpired) {
    return NSError{NSFileProviderErrorDomain, NSFileProviderErrorSyncAnchorExpired, {}};
  }
  logger().error("daemon refused: {}", error.message());
  return errorWithDescription(NSCocoaErrorDomain, NSFileReadUnknownError, error.message());
}

}  // namespace

NSError providerError(std::exception_ptr error,
                      const std::optional<NSFileProviderItemIdentifier>& item) {
  // The specific types stand before std::exception, whose handler would otherwise take those
  // derived from it. `error` must hold an exception, as rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const DaemonError& daemonError) {
    return translate(daemonError, item);
  } catch (const PlatformError& platformError) {
    return platformError.error();
  } catch (const std::exception& other) {
    // Not a failure the platform names (out of memory, say): report it as unknown.
    return errorWithDescription(NSCocoaErrorDomain, NSFileReadUnknownError, other.what());
  } catch (...) {
    return errorWithDescription(NSCocoaErrorDomain, NSFileReadUnknownError, "unknown error");
  }
}

}  // namespace NorvaneFiles
