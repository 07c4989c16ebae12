// How the mount probe writes bytes, and the tests read them: runs of one byte value, each as its
// two hex digits, followed by "*COUNT" when it repeats ("61*65536 0a").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace NorvaneFiles::testing {

inline std::string byteRuns(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = at;
    while (end < bytes.size() && bytes[end] == bytes[at]) ++end;
    auto byte = static_cast<unsigned char>(bytes[at]);
    if (!out.empty()) out.push_back(' ');
    out += {kHex[byte >> 4], kHex[byte & 15]};
    if (end - at > 1) out += "*" + std::to_string(end - at);
    at = end;
  }
  return out;
}

}  // namespace NorvaneFiles::testing
