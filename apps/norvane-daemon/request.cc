/*
 * Turns one request line into a JSON object and reads typed members out of it. The token is
 * checked before the object is handed back, so a caller never sees the members of a request that
 * lacks it.
 */
#include "request.h"

#include <exception>
#include <optional>

#include "daemon/protocol.h"
#include "random_text.h"
#include "refusal.h"

namespace NorvaneDaemon {

using NorvaneFiles::asString;
using NorvaneFiles::asWholeNumber;
using NorvaneFiles::member;
namespace Key = NorvaneFiles::Protocol::Key;

json::object parseRequest(std::string_view line, std::string_view token) {
  json::value parsed;
  try {
    parsed = NorvaneFiles::parseJSON(line);
  } catch (const std::exception&) {
    throw Refusal(kMalformedRequest);
  }
  json::object* request = parsed.if_object();
  if (request == nullptr) throw Refusal(kMalformedRequest);
  const json::string* given = asString(member(*request, Key::kToken));
  if (given == nullptr || !equalInConstantTime(token, *given)) throw Refusal(kWrongToken);
  return std::move(*request);
}

std::string requiredString(const json::object& request, std::string_view key) {
  const json::string* value = asString(member(request, key));
  if (value == nullptr) throw Refusal(kMalformedRequest);
  return std::string(*value);
}

std::int64_t fetchEnd(const json::object& request) {
  const json::value* end = member(request, Key::kEnd);
  // An absent member counts as 0, while one that is present but no whole number leaves the
  // optional empty. So a request without it gives 0, and -1 is refused.
  std::optional<std::int64_t> endValue = end ? asWholeNumber(end) : std::int64_t{0};
  if (!endValue || *endValue < 0) throw Refusal(kMalformedRequest);
  return *endValue;
}

}  // namespace NorvaneDaemon
