#include "attribute_value.h"

#include <sys/xattr.h>

#include <cerrno>

namespace NorvaneFiles::console {
namespace {

// Tries at reading a value that grows between its size and its value.
constexpr int kAttempts = 100;

}  // namespace

std::string readAttributeValue(const AttributeCall& call, int& error) {
  error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) {
      error = errno;
      return {};
    }
    // At least one byte: a size of 0 would ask for the size again.
    std::string value(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    const ssize_t length = call(value.data(), value.size());
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
      return value;
    }
    if (errno != ERANGE) {
      error = errno;
      return {};
    }
  }
  error = ERANGE;
  return {};
}

std::string readAttribute(const std::string& path, const char* name, int& error) {
  return readAttributeValue(
      [&](char* buffer, std::size_t size) { return ::getxattr(path.c_str(), name, buffer, size); },
      error);
}

}  // namespace NorvaneFiles::console
