// Uniform type identifiers: a type is its identifier plus the identifiers it conforms to.
// Known types come from a fixed table (type_registry.cc); lookups are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NorvaneFiles {

class UTType {
 public:
  // The registered type with this identifier, or nothing.
  static std::optional<UTType> withIdentifier(std::string_view identifier);
  // The registered type for a filename extension (case-insensitive) among the types that
  // conform to `supertype`, or nothing when the registry knows none.
  static std::optional<UTType> withFilenameExtension(std::string_view extension,
                                                     const UTType& supertype);

  static const UTType& data();       // public.data
  static const UTType& folder();     // public.folder
  static const UTType& directory();  // public.directory
  static const UTType& package();    // com.apple.package

  const std::string& identifier() const noexcept { return identifier_; }
  // True for the type itself and every type it conforms to, directly or not.
  bool conformsTo(const UTType& other) const;

  friend bool operator==(const UTType& a, const UTType& b) {
    return a.identifier_ == b.identifier_;
  }

 private:
  UTType(std::string identifier, std::vector<std::string> ancestors)
      : identifier_(std::move(identifier)), ancestors_(std::move(ancestors)) {}

  std::string identifier_;
  std::vector<std::string> ancestors_;  // every supertype's identifier, transitively
  friend class TypeRegistry;
};

}  // namespace NorvaneFiles
