// A set of option bits with a raw value of unsigned machine-word width, as the service's option
// sets (capabilities, file-system flags, item fields, materialization flags) are.
#pragma once

namespace NorvaneFiles {

template <class Tag>
struct OptionSet {
  unsigned long rawValue = 0;

  constexpr OptionSet() = default;
  constexpr explicit OptionSet(unsigned long raw) : rawValue(raw) {}

  constexpr bool contains(OptionSet other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr OptionSet operator|(OptionSet other) const {
    return OptionSet(rawValue | other.rawValue);
  }
  friend constexpr bool operator==(OptionSet, OptionSet) = default;
};

}  // namespace NorvaneFiles
