/*
 * Wraps Boost.JSON with stricter checks on both sides. Reading parses first, then rejects a
 * top-level scalar; writing walks the whole tree before serializing, so a bad value throws before
 * any output exists. The typed readers accept a null pointer, so lookups chain without checks in
 * between: asString(member(object, key)) gives null for a missing key as for a wrong type.
 */
#include "platform/json.h"

#include <cmath>

#include "platform/ns_error.h"
#include "platform/utf8.h"

namespace NorvaneFiles {
namespace {

[[noreturn]] void throwWriteError(std::string description) {
  throw PlatformError(errorWithDescription(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                           std::move(description)));
}

// Throws at the first bad string, key or number, depth first; null, booleans and integers need no
// check.
void checkWritable(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      if (!isValidUTF8(value.get_string())) throwWriteError("a string that is not UTF-8");
      break;
    case json::kind::double_:
      if (!std::isfinite(value.get_double())) throwWriteError("a number that is not finite");
      break;
    case json::kind::array:
      for (const auto& element : value.get_array()) checkWritable(element);
      break;
    case json::kind::object:
      for (const auto& entry : value.get_object()) {
        if (!isValidUTF8(entry.key())) throwWriteError("a key that is not UTF-8");
        checkWritable(entry.value());
      }
      break;
    default:
      break;
  }
}

}  // namespace

json::value parseJSON(std::string_view text) {
  json::parse_options options;
  // Boost's default limit is 32 levels; text nested deeper than 512 fails through ec like a syntax
  // error.
  options.max_depth = 512;
  std::error_code ec;
  // The returned value shares ownership of the monotonic resource, which frees its memory only
  // when the last value using it goes.
  json::value value =
      json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>(), options);
  if (ec) throwNotJSON(ec.message());
  if (!value.is_object() && !value.is_array()) throwNotJSON("no object or array");
  return value;
}

void throwNotJSON(const std::string& why) {
  throw PlatformError(
      errorWithDescription(NSCocoaErrorDomain, NSPropertyListReadCorruptError, "not JSON: " + why));
}

std::string writeJSON(const json::value& value) {
  checkWritable(value);
  return json::serialize(value);
}

const json::value* member(const json::object& object, std::string_view key) {
  return object.if_contains(key);
}

const json::string* asString(const json::value* value) {
  return value ? value->if_string() : nullptr;
}

const json::object* asObject(const json::value* value) {
  return value ? value->if_object() : nullptr;
}

const json::array* asArray(const json::value* value) { return value ? value->if_array() : nullptr; }

// The parser stores 5 as int64, 9223372036854775808 as uint64 (too large, so nothing) and 12.0 as
// double.
std::optional<std::int64_t> asWholeNumber(const json::value* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64()) return wholeNumber(*u);
  if (const auto* d = value->if_double()) return wholeNumber(*d);
  return std::nullopt;
}

std::optional<std::int64_t> wholeNumber(std::uint64_t value) {
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  return std::nullopt;
}

std::optional<std::int64_t> wholeNumber(double value) {
  // [-2^63, 2^63) is exactly representable at both ends as doubles.
  constexpr double kLimit = 9223372036854775808.0;
  // The upper end is excluded because casting 2^63 to int64 is undefined; 12.5 fails the trunc
  // test.
  if (std::isfinite(value) && std::trunc(value) == value && value >= -kLimit && value < kLimit) {
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> asNumber(const json::value* value) {
  if (!value) return std::nullopt;
  if (const auto* i = value->if_int64()) return static_cast<double>(*i);
  if (const auto* u = value->if_uint64()) return static_cast<double>(*u);
  if (const auto* d = value->if_double()) return *d;
  return std::nullopt;
}

}  // namespace NorvaneFiles
