// The platform's JSON reader and writer, on Boost.JSON, with this system's rules: a JSON text
// has an object or an array at its top level, and output is compact single-line UTF-8.
// Both throw PlatformError in NSCocoaErrorDomain: 3840 for text that is not JSON, 3852 for a
// value that cannot be written (a string that is not UTF-8, a non-finite number).
// Thread-safe: no shared state.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NorvaneFiles {

namespace json = boost::json;

json::value parseJSON(std::string_view text);
// The reader's error (3840) for a text that is not JSON, saying why; for readers that parse a
// text piece by piece and must fail as parseJSON does.
[[noreturn]] void throwNotJSON(const std::string& why);
std::string writeJSON(const json::value& value);

// Typed reading of outside data: each gives nothing when the value is missing or of another
// JSON type.
const json::value* member(const json::object& object, std::string_view key);
const json::string* asString(const json::value* value);
const json::object* asObject(const json::value* value);
const json::array* asArray(const json::value* value);
// A whole number within the signed 64-bit range. A double with an integral value in range
// (12.0) counts as whole; booleans are not numbers.
std::optional<std::int64_t> asWholeNumber(const json::value* value);
// The same rule for a number already read by kind (a parser's events).
std::optional<std::int64_t> wholeNumber(std::uint64_t value);
std::optional<std::int64_t> wholeNumber(double value);
// Any JSON number, as a double.
std::optional<double> asNumber(const json::value* value);

}  // namespace NorvaneFiles
