// UUID: fresh random identifiers in their standard text form.
#pragma once

#include <string>

namespace NorvaneFiles {

// A new random UUID (RFC 4122 version 4) as 36 characters: upper-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens. Thread-safe.
std::string newUUIDString();

}  // namespace NorvaneFiles
