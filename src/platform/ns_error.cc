/*
 * Composes the exception text once, at construction, so that what() can return a stable pointer
 * without allocating, as in "NSCocoaErrorDomain 3840: not JSON: no object or array".
 */
#include "platform/ns_error.h"

#include <utility>

namespace NorvaneFiles {

NSError errorWithDescription(std::string domain, std::int64_t code, std::string description) {
  return NSError{std::move(domain), code, {{NSLocalizedDescriptionKey, std::move(description)}}};
}

PlatformError::PlatformError(NSError error) : error_(std::move(error)) {
  // Reads error_, since the parameter was moved from.
  what_ = error_.domain + " " + std::to_string(error_.code);
  if (auto it = error_.userInfo.find(NSLocalizedDescriptionKey); it != error_.userInfo.end()) {
    what_ += ": " + it->second;
  }
}

}  // namespace NorvaneFiles
