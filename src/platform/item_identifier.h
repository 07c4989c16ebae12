// Item identifiers: the service's string names for items, and its two container constants.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <utility>

namespace NorvaneFiles {

class NSFileProviderItemIdentifier {
 public:
  explicit NSFileProviderItemIdentifier(std::string value) : value_(std::move(value)) {}
  const std::string& rawValue() const noexcept { return value_; }

  friend bool operator==(const NSFileProviderItemIdentifier&,
                         const NSFileProviderItemIdentifier&) = default;
  friend auto operator<=>(const NSFileProviderItemIdentifier&,
                          const NSFileProviderItemIdentifier&) = default;

 private:
  std::string value_;
};

inline const NSFileProviderItemIdentifier NSFileProviderRootContainerItemIdentifier{
    "NSFileProviderRootContainerItemIdentifier"};
inline const NSFileProviderItemIdentifier NSFileProviderWorkingSetContainerItemIdentifier{
    "NSFileProviderWorkingSetContainerItemIdentifier"};

// The service's error for an item that does not exist: NSFileProviderErrorDomain -1005 with the
// identifier under NSFileProviderErrorNonExistentItemIdentifierKey.
struct NSError;
NSError fileProviderErrorForNonExistentItemWithIdentifier(
    const NSFileProviderItemIdentifier& identifier);

}  // namespace NorvaneFiles

template <>
struct std::hash<NorvaneFiles::NSFileProviderItemIdentifier> {
  std::size_t operator()(const NorvaneFiles::NSFileProviderItemIdentifier& id) const noexcept {
    return std::hash<std::string>{}(id.rawValue());
  }
};
