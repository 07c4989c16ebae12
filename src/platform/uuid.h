// UUID: a random (version 4) UUID from libuuid. Thread-safe.
#pragma once

#include <array>
#include <string>

namespace NorvaneFiles {

class UUID {
 public:
  UUID();  // a new random UUID

  // The standard 36-character text form, upper-case hex: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;

 private:
  std::array<unsigned char, 16> bytes_;
};

}  // namespace NorvaneFiles
