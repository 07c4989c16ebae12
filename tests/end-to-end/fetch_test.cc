// End-to-end: whole, partial and cancelled fetches through the console.
#include "end-to-end/end_to_end_fixture.h"

#include <fcntl.h>

#include "copy_record.h"

namespace NorvaneFiles::testing {
namespace {

// The complete length recorded on one of the daemon's cache copies; -1 when it has none.
std::int64_t copyRecordOf(const std::filesystem::path& copy) {
  UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << copy;
  return file ? NorvaneDaemon::recordedLength(file.get()).value_or(-1) : -1;
}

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

  // The daemon stopped copying: once it has stopped, what it keeps of the file is complete and
  // recorded, and nothing lies past its record.
  auto cache = daemon->cacheFolder();
  stopDaemon();
  const std::string bytes = readFile(origin.path() / "big.bin");
  for (const std::string& name : namesIn(cache)) {
    std::string copy = readFile(cache / name);
    // An empty copy has no record: there is nothing to trust.
    EXPECT_EQ(copyRecordOf(cache / name),
              copy.empty() ? -1 : static_cast<std::int64_t>(copy.size()))
        << name;
    EXPECT_TRUE(copy == bytes.substr(0, copy.size())) << name;
  }
}

// A daemon killed while it extends a copy leaves bytes past the copy's record: the next run
// trusts the copy only as far as its record, and goes on from there.
TEST_F(EndToEndTest, ACopyIsTrustedOnlyAsFarAsItsRecordAfterTheDaemonWasKilledExtendingIt) {
  const std::string id = inodeOf(origin.path() / "big.bin");
  const std::string bytes = readFile(origin.path() / "big.bin");
  startDaemon();
  auto first = ask({{"op", "fetch"}, {"id", id}, {"end", 1000}});
  ASSERT_FALSE(first.empty());
  const std::filesystem::path name =
      std::filesystem::path(text(first.back().at("path"))).filename();
  const std::filesystem::path copy = daemon->cacheFolder() / name;
  EXPECT_EQ(copyRecordOf(copy), 1000);
  stopDaemon();

  startDaemon({"--throttle", "1000"});
  RawConnection extending(daemon->port());
  extending.send(
      writeJSON(json::object{{"op", "fetch"}, {"id", id}, {"end", 0}, {"token", daemon->token()}}) +
      "\n");
  for (std::int64_t arrived : {1100, 1200}) {
    auto answer = extending.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("arrived"), arrived);
  }
  EXPECT_GE(readFile(copy).size(), 1200u);
  daemon.reset();  // killed (SIGKILL) as it goes, with no chance to record anything
  EXPECT_EQ(copyRecordOf(copy), 1000);

  startDaemon();
  EXPECT_EQ(readFile(copy), bytes.substr(0, 1000)) << "bytes past the record were kept";
  auto whole = ask({{"op", "fetch"}, {"id", id}, {"end", 0}});
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(text(whole.back().at("path")), text(first.back().at("path")));
  EXPECT_EQ(whole.back().at("arrived"), static_cast<std::int64_t>(bytes.size()));
  EXPECT_TRUE(readFile(copy) == bytes);
}

}  // namespace
}  // namespace NorvaneFiles::testing
