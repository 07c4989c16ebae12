// UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace NorvaneFiles {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes read as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace NorvaneFiles
