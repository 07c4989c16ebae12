// End-to-end: whole, partial and cancelled fetches through the console.
#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {
namespace {

TEST_F(EndToEndTest, FetchesStageTheOriginsBytesOverTheDeliveredRange) {
  startDaemon();
  const std::string bytes = readFile(origin.path() / "big.bin");
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  struct Case {
    std::vector<std::string> options;  // nothing: the whole file
    std::int64_t location = 0;
    std::int64_t length = 0;
  };
  // Growing ranges first, so that each needs more than the daemon has gathered; the whole file
  // last.
  const Case cases[] = {
      {{"--range", "0:1"}, 0, 1},
      {{"--range", "1000:50", "--align", "16"}, 992, 64},
      {{"--range", "1048570:20", "--align", "4096"}, 1044480, 8192},
      {{"--range", "2999990:100", "--align", "64"}, 2999936, 64},  // past the end: clipped
      {{}, 0, size},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"fetch", inodeOf(origin.path() / "big.bin")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ConsoleResult result = console(arguments);
    EXPECT_EQ(result.status, 0) << result.errors;
    json::object done = completion(result);
    ASSERT_TRUE(done.contains("url")) << result.errors;
    EXPECT_TRUE(done.at("error").is_null());
    EXPECT_EQ(done.at("item").as_object().at("documentSize"), size);
    std::int64_t location = c.location;
    std::int64_t length = c.length;
    if (!c.options.empty()) {
      const json::object& range = done.at("range").as_object();
      location = range.at("location").as_int64();
      length = range.at("length").as_int64();
      // The delivered range covers the requested one, from the aligned start.
      EXPECT_EQ(location, c.location);
      EXPECT_GE(location + length, std::min(c.location + c.length, size));
    }
    std::filesystem::path staged = text(done.at("url"));
    EXPECT_EQ(staged.parent_path(), staging.path());
    std::string copy = readFile(staged);
    ASSERT_GE(static_cast<std::int64_t>(copy.size()), location + length);
    EXPECT_TRUE(copy.substr(location, length) == bytes.substr(location, length))
        << "staged bytes differ over " << location << "+" << length;
    std::filesystem::remove(staged);
  }
}

TEST_F(EndToEndTest, ACancelledThrottledFetchEndsAsTheUsersCancelWithNoStagingFile) {
  startDaemon({"--throttle", "1000"});  // the whole file would take most of an hour
  ConsoleResult result =
      console({"fetch", inodeOf(origin.path() / "big.bin"), "--cancel-after-ms", "300"});
  EXPECT_EQ(result.status, 1);
  json::object done = completion(result);
  EXPECT_TRUE(done.at("url").is_null());
  const json::object& error = done.at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSCocoaErrorDomain");
  EXPECT_EQ(error.at("code"), 3072);
  EXPECT_EQ(done.at("progress").as_object().at("cancelled"), true);
  EXPECT_THAT(namesIn(staging.path()), ::testing::IsEmpty());

  // The daemon stopped copying: once it has stopped, nothing half-written is left.
  auto cache = daemon->cacheFolder();
  stopDaemon();
  EXPECT_THAT(namesIn(cache), ::testing::IsEmpty());
}

}  // namespace
}  // namespace NorvaneFiles::testing
