// The JSON writer on values built from the input: strings of any bytes (invalid UTF-8, control
// characters, NUL), keys likewise, 64-bit integers of both signs, doubles of every bit pattern
// (infinities, NaN, subnormals, the extremes), in arrays and objects nested a few levels. The
// writer refuses exactly the values holding a string or key that is not UTF-8 or a number that is
// not finite, with the write error; what it writes is one line of valid UTF-8 that parses back to
// an equal value.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "platform/json.h"
#include "platform/ns_error.h"
#include "platform/utf8.h"

using namespace NorvaneFiles;
using NorvaneFuzz::FuzzInput;

namespace {

// Well-formed UTF-8, checked here byte by byte against the encoding's definition: each code point
// in its shortest form, no surrogates, nothing past U+10FFFF.
bool wellFormed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto at = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k]));
    };
    std::uint32_t lead = at(i);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
      code = code << 6 | (at(i + k) & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Text made of code points, each encoded by hand: mostly well-formed, with control characters,
// quotes and backslashes, surrogates and out-of-range values now and then.
std::string codePointText(FuzzInput& input) {
  std::string text;
  for (int count = input.byte() % 16; count > 0; --count) {
    std::uint32_t code =
        static_cast<std::uint32_t>(input.byte()) << 16 | input.byte() << 8 | input.byte();
    code %= 0x110800;  // a little past the last code point
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | code >> 18);
      text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string anyText(FuzzInput& input, bool& writable) {
  std::string text = input.flag() ? codePointText(input) : std::string(input.text());
  if (!wellFormed(text)) writable = false;
  return text;
}

double anyDouble(FuzzInput& input) {
  using limits = std::numeric_limits<double>;
  static const double chosen[] = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.1,
      1e-7,
      1e21,
      1e22,
      123456789012345678.0,
      limits::min(),
      limits::max(),
      limits::lowest(),
      limits::denorm_min(),
      -limits::denorm_min(),
      limits::epsilon(),
      9007199254740993.0,
      9223372036854775808.0,
      -9223372036854775808.0,
      18446744073709551616.0,
      limits::infinity(),
      -limits::infinity(),
      limits::quiet_NaN(),
  };
  std::uint8_t how = input.byte();
  if (how < 128) return chosen[how % std::size(chosen)];
  return std::bit_cast<double>(input.bits64());
}

json::value anyValue(FuzzInput& input, int depth, bool& writable) {
  switch (input.byte() % 10) {
    case 0:
      return nullptr;
    case 1:
      return input.flag();
    case 2:
      return static_cast<std::int64_t>(input.bits64());
    case 3:
      return input.bits64();
    case 4: {
      double d = anyDouble(input);
      if (!std::isfinite(d)) writable = false;
      return d;
    }
    case 5:
    case 6:
      return json::string(anyText(input, writable));
    case 7:
    case 8: {
      if (depth == 0) return nullptr;
      json::array array;
      for (int count = input.byte() % 6; count > 0 && !input.empty(); --count) {
        array.push_back(anyValue(input, depth - 1, writable));
      }
      return array;
    }
    default: {
      if (depth == 0) return nullptr;
      json::object object;
      for (int count = input.byte() % 6; count > 0 && !input.empty(); --count) {
        std::string key = anyText(input, writable);
        object[key] = anyValue(input, depth - 1, writable);
      }
      return object;
    }
  }
}

// Whether `value` still holds what makes a value unwritable (a later equal key may have
// replaced a member that did).
bool writableValue(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return wellFormed(value.get_string());
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (!writableValue(element)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!wellFormed(member.key()) || !writableValue(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

// The numbers of a value, in the order the writer writes them.
void numbersIn(const json::value& value, std::vector<const json::value*>& numbers) {
  if (value.is_number()) numbers.push_back(&value);
  if (const json::array* array = value.if_array()) {
    for (const json::value& element : *array) numbersIn(element, numbers);
  }
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) numbersIn(member.value(), numbers);
  }
}

// The number tokens of a JSON text: what stands outside strings and starts like a number.
std::vector<std::string_view> numberTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = text.find_first_not_of("+-.eE0123456789", i);
      if (end == std::string_view::npos) end = text.size();
      tokens.push_back(text.substr(i, end - i));
      i = end - 1;
    }
  }
  return tokens;
}

bool writtenExactly(const json::value& number, std::string_view token) {
  if (number.is_int64()) return token == std::to_string(number.get_int64());
  if (number.is_uint64()) return token == std::to_string(number.get_uint64());
  std::string text(token);
  char* end = nullptr;
  double read = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && read == number.get_double() &&
         std::signbit(read) == std::signbit(number.get_double());
}

// Equal values, but for doubles, which may read back a little off: Boost.JSON 1.81 reads a
// number by a fast method that is not always correctly rounded (seen up to 2 units in the
// last place), while the text itself is exact (checked above).
bool sameValue(const json::value& read, const json::value& written) {
  if (read.is_double() && written.is_double()) {
    double a = read.get_double(), b = written.get_double();
    if (a == b) return true;
    std::int64_t bitsA = std::bit_cast<std::int64_t>(a), bitsB = std::bit_cast<std::int64_t>(b);
    return std::signbit(a) == std::signbit(b) &&
           (bitsA > bitsB ? bitsA - bitsB : bitsB - bitsA) <= 2;
  }
  if (read.is_array() && written.is_array()) {
    const json::array &x = read.get_array(), &y = written.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (read.is_object() && written.is_object()) {
    const json::object &x = read.get_object(), &y = written.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : y) {
      const json::value* other = x.if_contains(member.key());
      if (!other || !sameValue(*other, member.value())) return false;
    }
    return true;
  }
  return read == written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  bool everWritable = true;  // nothing unwritable was made
  const json::value value = anyValue(input, 6, everWritable);
  const bool writable = writableValue(value);
  FUZZ_CHECK(writable || !everWritable);

  std::string written;
  try {
    written = writeJSON(value);
  } catch (const PlatformError& error) {
    FUZZ_CHECK(!writable);
    FUZZ_CHECK(error.error().domain == NSCocoaErrorDomain);
    FUZZ_CHECK(error.error().code == NSPropertyListWriteInvalidError);
    return 0;
  }
  FUZZ_CHECK(writable);
  FUZZ_CHECK(wellFormed(written));
  FUZZ_CHECK(isValidUTF8(written));
  for (char c : written) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);  // one line

  // Every number is written exactly: the text of each reads back (correctly rounded) as the
  // very number.
  std::vector<const json::value*> numbers;
  numbersIn(value, numbers);
  std::vector<std::string_view> tokens = numberTokens(written);
  FUZZ_CHECK(tokens.size() == numbers.size());
  for (std::size_t i = 0; i < tokens.size(); ++i)
    FUZZ_CHECK(writtenExactly(*numbers[i], tokens[i]));

  // Read back as the platform reads a JSON text (inside an array when it is a scalar).
  const bool container = value.is_object() || value.is_array();
  json::value read = parseJSON(container ? written : "[" + written + "]");
  FUZZ_CHECK(sameValue(read, container ? value : json::value(json::array{value})));
  return 0;
}
