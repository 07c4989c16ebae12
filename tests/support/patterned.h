// Test bytes that tell their own offset: the byte at offset i of a file is patternByte(i), so a
// byte served from the wrong place of a file shows.
#pragma once

#include <cstddef>
#include <string>

namespace NorvaneFiles::testing {

inline char patternByte(std::size_t offset) {
  return static_cast<char>((offset * 7 + offset / 251) & 0xff);
}

// The `size` bytes of the pattern from offset `from`.
inline std::string patterned(std::size_t size, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = patternByte(from + i);
  return bytes;
}

// The same bytes of another version of the file: each byte of the pattern XOR `version` (version
// 0 is the pattern itself).
inline std::string patterned(std::size_t size, std::size_t from, char version) {
  std::string bytes = patterned(size, from);
  for (char& byte : bytes) byte = static_cast<char>(byte ^ version);
  return bytes;
}

}  // namespace NorvaneFiles::testing
