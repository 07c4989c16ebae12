// Reading an attribute whole: against a stand-in for getxattr(2) whose value changes between
// the call that asks for the size and the one that reads.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "attribute_value.h"

namespace NorvaneFiles {
namespace {

// Answers as getxattr would for a value that is `values[i]` at its i-th call (the last one from
// then on), or fails with `failure` when that is set.
struct ChangingAttribute {
  std::vector<std::string> values;
  int failure = 0;
  int calls = 0;

  ssize_t operator()(char* buffer, std::size_t size) {
    const std::string& value = values[std::min<std::size_t>(calls++, values.size() - 1)];
    if (failure != 0) {
      errno = failure;
      return -1;
    }
    if (size == 0) return static_cast<ssize_t>(value.size());
    if (value.size() > size) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(buffer, value.data(), value.size());
    return static_cast<ssize_t>(value.size());
  }
};

TEST(AttributeValueTest, ReadsTheValueAsItIsWhenRead) {
  struct Case {
    std::vector<std::string> values;
    std::string read;
    int calls;
  };
  const std::string big(70'000, 'x');
  const Case cases[] = {
      {{"{}"}, "{}", 2},
      {{""}, "", 2},
      {{big}, big, 2},
      // Grew between the size and the read: asked again.
      {{"{}", "{\"a\": 1}", "{\"a\": 1}", "{\"a\": 1}"}, "{\"a\": 1}", 4},
      {{"", "{}", "{}", "{}"}, "{}", 4},
      {{"1", "12", "123", "1234", "1234"}, "1234", 6},
      // Shrank in between: it fits, and is what was read.
      {{"{\"long\": true}", "{}"}, "{}", 2},
  };
  for (const Case& test : cases) {
    ChangingAttribute attribute{test.values};
    int error = -1;
    EXPECT_EQ(console::readAttributeValue(std::ref(attribute), error), test.read);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(attribute.calls, test.calls) << test.read;
  }
}

TEST(AttributeValueTest, FailuresGiveTheirErrorNumber) {
  for (int failure : {ENODATA, ENOTSUP, ENOENT, EACCES}) {
    ChangingAttribute attribute{{"{}"}, failure};
    int error = 0;
    EXPECT_EQ(console::readAttributeValue(std::ref(attribute), error), "");
    EXPECT_EQ(error, failure);
  }
  // A value that grows at every call is given up on, not read for ever.
  struct Growing {
    std::string value;
    ssize_t operator()(char*, std::size_t size) {
      value += "x";
      if (size == 0) return static_cast<ssize_t>(value.size());
      errno = ERANGE;
      return -1;
    }
  } growing;
  int error = 0;
  EXPECT_EQ(console::readAttributeValue(std::ref(growing), error), "");
  EXPECT_EQ(error, ERANGE);
}

}  // namespace
}  // namespace NorvaneFiles
