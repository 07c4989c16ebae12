// The reading of request lines: what each line gives, or the refusal it is sent.
#include "request.h"

#include <gmock/gmock.h>

#include <optional>

#include "refusal.h"

namespace NorvaneDaemon {
namespace {

// The cases below change one letter's case, drop the last character or add one, so a comparison
// that ignores case or stops at the shorter text would show.
constexpr std::string_view kToken = "0123456789abcdef";

// The refusal text, or nothing when `read` succeeds.
template <class Read>
std::optional<std::string> refusalOf(Read read) {
  // Only a Refusal is caught. Any other exception, such as one from the JSON parser, goes on and
  // fails the test.
  try {
    read();
  } catch (const Refusal& refusal) {
    return refusal.what();
  }
  return std::nullopt;
}

TEST(RequestTest, ParsesALineOrRefusesIt) {
  struct Case {
    std::string line;
    std::optional<std::string> refusal;  // none: the request is the line's object
  };
  // The form is judged before the token: text after the object, or an array around it, is
  // malformed even with the right token inside. Of two token members the last one counts, so the
  // right token followed by "x" is refused and the reverse is accepted.
  const Case cases[] = {
      {"", kMalformedRequest},
      {"{\"op\":\"item\"", kMalformedRequest},
      {"not json", kMalformedRequest},
      {"{\"op\":\"item\",\"token\":\"0123456789abcdef\"} x", kMalformedRequest},
      {"{\"op\":\"item\",\"token\":\"0123456789abcdef\"\xff}", kMalformedRequest},
      {"[{\"token\":\"0123456789abcdef\"}]", kMalformedRequest},
      {"\"0123456789abcdef\"", kMalformedRequest},
      {"5", kMalformedRequest},
      {"{\"op\":\"item\",\"id\":\"root\"}", kWrongToken},
      {"{\"op\":\"item\",\"token\":5}", kWrongToken},
      {"{\"op\":\"item\",\"token\":null}", kWrongToken},
      {"{\"op\":\"item\",\"token\":\"0123456789abcdeF\"}", kWrongToken},
      {"{\"op\":\"item\",\"token\":\"0123456789abcde\"}", kWrongToken},
      {"{\"op\":\"item\",\"token\":\"0123456789abcdef0\"}", kWrongToken},
      {"{\"token\":\"0123456789abcdef\",\"token\":\"x\"}", kWrongToken},
      {"{\"op\":\"item\",\"id\":\"root\",\"token\":\"0123456789abcdef\"}", std::nullopt},
      {" {\"token\":\"x\",\"token\":\"0123456789abcdef\"} ", std::nullopt},
      {"{\"token\":\"0123456789abcdef\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    json::object request;
    EXPECT_EQ(refusalOf([&] { request = parseRequest(c.line, kToken); }), c.refusal);
    // An accepted line comes back whole, with its token still in it.
    if (!c.refusal) {
      EXPECT_EQ(json::value(request), json::parse(c.line));
    }
  }
}

TEST(RequestTest, ReadsStringMembersAndTheFetchEnd) {
  struct Case {
    std::string request;
    std::optional<std::string> op;  // none: refused as malformed
    // None here means refused as malformed too.
    std::optional<std::int64_t> end;
  };
  // The end is a whole number from 0 to INT64_MAX. So 12.0 is read as 12 while 1.5 is refused, and
  // 9223372036854775808, one above the maximum, is refused and not wrapped. A missing end gives 0,
  // but an explicit null is refused. The two readers do not depend on each other: a request with a
  // bad op still gives its end.
  const Case cases[] = {
      {R"({"op":"fetch","end":10})", "fetch", 10},
      {R"({"op":"fetch"})", "fetch", 0},
      {R"({"op":"fetch","end":0})", "fetch", 0},
      {R"({"op":"fetch","end":12.0})", "fetch", 12},
      {R"({"op":"fetch","end":9223372036854775807})", "fetch", INT64_MAX},
      {R"({"op":"fetch","end":9223372036854775808})", "fetch", std::nullopt},
      {R"({"op":"fetch","end":-1})", "fetch", std::nullopt},
      {R"({"op":"fetch","end":1.5})", "fetch", std::nullopt},
      {R"({"op":"fetch","end":"10"})", "fetch", std::nullopt},
      {R"({"op":"fetch","end":null})", "fetch", std::nullopt},
      {R"({"op":"fetch","end":true})", "fetch", std::nullopt},
      {R"({"op":5})", std::nullopt, 0},
      {R"({"op":["list"]})", std::nullopt, 0},
      {R"({})", std::nullopt, 0},
      {R"({"op":""})", "", 0},
  };
  // Held as a std::string so that std::optional(malformed) has the type refusalOf() returns.
  const std::string malformed = kMalformedRequest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    json::object request = json::parse(c.request).as_object();
    std::string op;
    EXPECT_EQ(refusalOf([&] { op = requiredString(request, "op"); }),
              c.op ? std::nullopt : std::optional(malformed));
    if (c.op) {
      EXPECT_EQ(op, *c.op);
    }
    // No case expects -1, so an end that was not set cannot pass for a right one.
    std::int64_t end = -1;
    EXPECT_EQ(refusalOf([&] { end = fetchEnd(request); }),
              c.end ? std::nullopt : std::optional(malformed));
    if (c.end) {
      EXPECT_EQ(end, *c.end);
    }
  }
}

}  // namespace
}  // namespace NorvaneDaemon
