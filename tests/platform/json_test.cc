/*
 * Checks JSON reading and writing together with the UTF-8 helpers. Numbers are parsed and then
 * narrowed by asWholeNumber, which gives a value only when nothing is lost. The writer must throw
 * where its output would not be valid JSON, and the UTF-8 test ties lossy decoding to validation.
 */
#include "platform/json.h"

#include <gmock/gmock.h>
#include <cmath>
#include <limits>

#include "platform/ns_error.h"
#include "platform/utf8.h"

namespace NorvaneFiles {
namespace {

// The bounds are exact: 9223372036854775807 fits and one more does not. Written as a fraction,
// -9223372036854775808.0 is exactly -2^63 and still fits, while 9223372036854775808.0 is 2^63, one
// past the end.
TEST(JsonTest, WholeNumbersAreReadByTypeAndRange) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> whole;
  };
  const Case cases[] = {
      {"0", 0},
      {"-12", -12},
      {"12.0", 12},
      {"12.5", std::nullopt},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854775808.0", INT64_MIN},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[12]", std::nullopt},
  };
  for (const Case& c : cases) {
    // Wrapped in an array because the reader rejects a bare scalar at the top level.
    json::value array = parseJSON(std::string("[") + c.json + "]");
    EXPECT_EQ(asWholeNumber(&array.as_array()[0]), c.whole) << c.json;
  }
  EXPECT_EQ(asWholeNumber(nullptr), std::nullopt);
}

TEST(JsonTest, WriterIsCompactAndRefusesWhatIsNotJSON) {
  EXPECT_EQ(writeJSON(json::object{{"op", "item"}, {"id", "a b\nc"}}),
            "{\"op\":\"item\",\"id\":\"a b\\nc\"}");
  // Ill-formed UTF-8 is refused in keys as well as in values, and JSON has no way to write
  // infinity or NaN.
  const json::value unwritable[] = {
      json::object{{"id", "\xC3"}}, json::array{"ok", "\xED\xA0\x80"},  // a surrogate
      json::object{{"\xff", 1}},    json::array{std::numeric_limits<double>::infinity()},
      json::array{std::nan("")},
  };
  for (const auto& value : unwritable) {
    try {
      writeJSON(value);
      ADD_FAILURE() << "written: " << json::serialize(value);
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.error().domain, NSCocoaErrorDomain);
      EXPECT_EQ(error.error().code, NSPropertyListWriteInvalidError);
    }
  }
}

TEST(Utf8Test, IllFormedSequencesBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Some literals are split because a hex escape takes in every hex digit after it, so an unsplit
  // "\xFFb" would be one escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},      // truncated at the end
      {"\xE2\x82", R},  // one maximal prefix, one replacement
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xC0\xAF", R + R},                  // overlong: each byte on its own
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\x80", R + R},                  // lone continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeUTF8Lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    // Decoding leaves well-formed input unchanged, so comparing the input with the expected text
    // tells whether it is valid.
    EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.text) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace NorvaneFiles
