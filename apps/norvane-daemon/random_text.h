// Secrets and names drawn from the system's random source (getrandom), as lower-case hex.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace NorvaneDaemon {

// `bytes` random bytes from the system's random source, as 2 * bytes hex digits. Throws
// std::system_error when the source fails.
std::string randomHex(std::size_t bytes);

// Whether `given` equals `expected`, in time that depends only on the length of `expected`,
// never on where the two differ: a token check must not tell a guesser how much was right.
bool equalInConstantTime(std::string_view expected, std::string_view given);

}  // namespace NorvaneDaemon
