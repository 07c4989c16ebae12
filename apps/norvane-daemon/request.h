// The reading of a request line, before the daemon acts on it. Every check throws Refusal with
// the text the client is sent:
//
//   a line that is not a JSON object                -> "malformed request"
//   "token" missing, not a string or not the token  -> "wrong token" (compared in constant time)
//   a required string member missing or mistyped    -> "malformed request"
//   "end" present and no whole number >= 0          -> "malformed request"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace NorvaneDaemon {

namespace json = boost::json;

// The request object of one line (without its line feed) whose "token" is `token`.
json::object parseRequest(std::string_view line, std::string_view token);

// The string member `key` of a request.
std::string requiredString(const json::object& request, std::string_view key);

// A fetch's "end": the byte offset the copy must reach; 0 when absent.
std::int64_t fetchEnd(const json::object& request);

}  // namespace NorvaneDaemon
