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

  const std::string& identifier() const noexcept { return type_->identifier; }
  // True for the type itself and every type it conforms to, directly or not.
  bool conformsTo(const UTType& other) const;

  // Every type is registered once, so the same type is the same record.
  friend bool operator==(const UTType& a, const UTType& b) { return a.type_ == b.type_; }

 private:
  // A registered type: its identifier and every supertype's identifier, transitively.
  struct Record {
    std::string identifier;
    std::vector<std::string> ancestors;
  };

  // A value is a handle on its record, which the registry keeps until the process ends, so
  // copying a type (every item holds one) allocates nothing.
  explicit UTType(const Record* type) : type_(type) {}

  const Record* type_;
  friend class TypeRegistry;
};

}  // namespace NorvaneFiles
