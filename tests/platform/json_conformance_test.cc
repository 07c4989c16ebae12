// The JSON reader against the public conformance cases: y_ texts parse, n_ texts are rejected,
// i_ texts may go either way but must not crash. A bare scalar at the top level is not JSON for
// the daemon protocol, so a y_ text whose top level is not an object or array is rejected too.
#include <gmock/gmock.h>
#include <filesystem>

#include "platform/json.h"
#include "platform/ns_error.h"
#include "support/temp_dir.h"

namespace NorvaneFiles {
namespace {

enum class Expect { accept, reject, either };

struct Verdict {
  bool accepted;
  std::int64_t errorCode;  // when rejected
};

Verdict read(const std::string& text) {
  try {
    parseJSON(text);
    return {true, 0};
  } catch (const PlatformError& error) {
    return {false, error.error().code};
  }
}

// JSON white space at the start of a text, then the first character names the top level.
bool hasContainerAtTopLevel(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

TEST(JsonConformanceTest, ReaderAgreesWithEveryCase) {
  std::size_t cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_TEST_SUITE_DIR)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing::readFile(entry.path());
    Expect expect = name[0] == 'y'   ? Expect::accept
                    : name[0] == 'n' ? Expect::reject
                                     : Expect::either;
    if (expect == Expect::accept && !hasContainerAtTopLevel(text)) expect = Expect::reject;

    Verdict verdict = read(text);
    ++cases;
    if (!verdict.accepted) {
      EXPECT_EQ(verdict.errorCode, NSPropertyListReadCorruptError) << name;
    }
    if (expect != Expect::either) {
      EXPECT_EQ(verdict.accepted, expect == Expect::accept) << name;
    }
  }
  EXPECT_GT(cases, 300u) << "the conformance cases were not found in " << JSON_TEST_SUITE_DIR;
}

}  // namespace
}  // namespace NorvaneFiles
