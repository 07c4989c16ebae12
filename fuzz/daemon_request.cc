// The reference daemon's reading of a request line. A line is taken exactly when it is a JSON
// object whose "token" is a string equal to the daemon's token, and the request is then that
// object; a line that is no JSON object is "malformed request", one without the token "wrong
// token". Of a request taken, a string member is read as is, and a fetch's "end" as a whole
// number from 0 to 2^63 - 1 (0 when absent), else the request is "malformed request".
#include <cmath>
#include <optional>

#include "fuzz_input.h"
#include "random_text.h"
#include "refusal.h"
#include "request.h"

using namespace NorvaneDaemon;

namespace {

// The refusal's text, or nothing when `read` succeeds.
template <class Read>
std::optional<std::string> refusalOf(Read read) {
  try {
    read();
  } catch (const Refusal& refusal) {
    return std::string(refusal.what());
  }
  return std::nullopt;
}

std::optional<std::int64_t> expectedEnd(const json::object& request) {
  const json::value* end = request.if_contains("end");
  if (!end) return 0;
  if (end->is_int64()) {
    if (end->get_int64() < 0) return std::nullopt;
    return end->get_int64();
  }
  if (end->is_uint64()) {
    if (end->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(end->get_uint64());
  }
  if (end->is_double()) {
    double d = end->get_double();
    if (!(d >= 0 && d < std::ldexp(1.0, 63)) || std::floor(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NorvaneFuzz::FuzzInput input(data, size);
  // The daemon's token: its usual 64 hex digits, or one the input gives (empty included).
  static const std::string usualToken(64, 'a');
  const bool ownToken = input.flag();
  const std::string token(ownToken ? input.text() : std::string_view(usualToken));
  const std::string_view line = input.rest();

  // What the line should give, read here with Boost.JSON directly.
  json::parse_options options;
  options.max_depth = 512;
  json::error_code ec;
  json::value parsed = json::parse(line, ec, {}, options);
  std::optional<std::string> expected;
  if (ec || !parsed.is_object()) {
    expected = kMalformedRequest;
  } else {
    const json::value* given = parsed.get_object().if_contains("token");
    if (!given || !given->is_string() || std::string_view(given->get_string()) != token) {
      expected = kWrongToken;
    }
  }

  json::object request;
  FUZZ_CHECK(refusalOf([&] { request = parseRequest(line, token); }) == expected);
  if (expected) return 0;
  // The very object of the line (compared as text: a number such as 0e400 reads as NaN, which
  // equals nothing).
  FUZZ_CHECK(json::serialize(request) == json::serialize(parsed));

  for (std::string_view key : {"op", "id", "anchor"}) {
    const json::value* member = request.if_contains(key);
    const bool present = member && member->is_string();
    std::string text;
    auto refusal = refusalOf([&] { text = requiredString(request, key); });
    FUZZ_CHECK(refusal == (present ? std::nullopt : std::optional<std::string>(kMalformedRequest)));
    if (present) FUZZ_CHECK(text == std::string_view(member->get_string()));
  }

  std::optional<std::int64_t> end = expectedEnd(request);
  std::int64_t read = -1;
  auto refusal = refusalOf([&] { read = fetchEnd(request); });
  FUZZ_CHECK(refusal == (end ? std::nullopt : std::optional<std::string>(kMalformedRequest)));
  if (end) FUZZ_CHECK(read == *end);
  return 0;
}
