// Reading an extended attribute whole, whatever its size: first the size, then the value into a
// buffer of that size, and again while the value grew in between (the call then fails with
// ERANGE rather than cut it short).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace NorvaneFiles::console {

// One call as getxattr(2) makes it: with a size of 0 it gives the value's size; otherwise it
// copies the value into the buffer, or fails with ERANGE when the value does not fit. -1 and
// errno on failure.
using AttributeCall = std::function<ssize_t(char* buffer, std::size_t size)>;

// The value that `call` gives. On failure gives nothing and sets `error` to the error number;
// a value that still grows after many tries fails with ERANGE.
std::string readAttributeValue(const AttributeCall& call, int& error);

// The value of the attribute `name` of `path` (following a link).
std::string readAttribute(const std::string& path, const char* name, int& error);

}  // namespace NorvaneFiles::console
