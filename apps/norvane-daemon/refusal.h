// Refusal: a request the daemon turns down; its message goes to the client as {"error": ...}.
#pragma once

#include <stdexcept>

namespace NorvaneDaemon {

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kNoSuchItem = "no such item";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kMalformedRequest = "malformed request";
inline constexpr const char* kRequestTooLong = "request too long";
inline constexpr const char* kWrongToken = "wrong token";
inline constexpr const char* kUnknownOp = "unknown op";
inline constexpr const char* kNotAFolder = "not a folder";
inline constexpr const char* kNotAFile = "not a file";
inline constexpr const char* kFileChanged = "the file changed while it was read";
inline constexpr const char* kTooManyConnections = "too many connections";

}  // namespace NorvaneDaemon
