/*
 * Runs the fetch command in-process against a scripted daemon and checks the single completion
 * line it prints, its exit status and, for a range, what the daemon was asked. A successful fetch
 * takes two answers in order: first the item, then the path of a cache file holding the bytes that
 * have arrived. The fixture prepares that file and a matching 100-byte item, and runFetch()
 * reduces a run to its status and completion object. Usage errors and the text of the progress bar
 * are tested without a daemon.
 */
#include <gmock/gmock.h>

#include "platform/file_manager.h"
#include "platform/ns_error.h"
#include "progress_bar.h"
#include "support/console_runner.h"
#include "support/scripted_daemon.h"
#include "support/staging_directory.h"

namespace NorvaneFiles {
namespace {

using testing::answerLine;
using testing::AwaitClientClose;
using testing::ScriptedDaemon;
using testing::Send;
using testing::StagingDirectory;
using testing::TempDir;
using testing::TestHome;

using testing::ConsoleRun;
using testing::runConsoleInProcess;

// Runs `norvane-files fetch ARGUMENTS...` in this process; gives the exit status and the one line
// it printed.
struct FetchRun {
  int status;
  // Empty when the program printed nothing or something other than an object.
  json::object line;
};

// Puts "fetch" in front of the arguments. A wrong number of lines is recorded as a failure but
// does not end the test, hence the check for an empty result before the first line is used.
FetchRun runFetch(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "fetch");
  ConsoleRun run = runConsoleInProcess(arguments);
  EXPECT_EQ(run.lines.size(), 1u) << ::testing::PrintToString(run.lines);
  if (run.lines.empty() || !run.lines[0].is_object()) return {run.status, {}};
  return {run.status, run.lines[0].as_object()};
}

// The order of the members matters: the daemon and the cache file are both made from `home`, and
// the file is written from `contents`, so these must be declared first.
class FetchCommandTest : public ::testing::Test {
 protected:
  TestHome home;
  ScriptedDaemon daemon{home};
  StagingDirectory staging;
  const std::string contents = std::string(100, 'c');  // the item's 100 bytes
  std::filesystem::path file = home.writeCacheFile("doc.part", contents);
  json::object item{{"id", "doc-1"}, {"parent", "root"}, {"name", "doc.txt"}, {"size", 100}};
};

TEST_F(FetchCommandTest, AWholeFetchPrintsTheCompletionWithTheProgress) {
  // A folder apart from the fixture's staging directory, so the check of the parent path shows
  // that the option was followed.
  TempDir elsewhere;
  daemon.answer(answerLine({{"item", item}}));
  daemon.answer(answerLine({{"path", file.string()}, {"arrived", 100}, {"item", item}}));
  FetchRun run = runFetch({"doc-1", "--temporary-directory", elsewhere.path().string()});
  EXPECT_EQ(run.status, 0);
  const json::object& completion = run.line.at("completion").as_object();
  std::filesystem::path url(std::string(completion.at("url").as_string()));
  EXPECT_EQ(url.parent_path(), elsewhere.path());
  EXPECT_EQ(testing::readFile(url), contents);
  EXPECT_EQ(completion.at("item").at("itemIdentifier"), "doc-1");
  EXPECT_TRUE(completion.at("error").is_null());
  // A whole fetch leaves out the range and flags members altogether; the next test shows them for
  // a range.
  EXPECT_FALSE(completion.contains("range"));
  EXPECT_FALSE(completion.contains("flags"));
  EXPECT_EQ(completion.at("progress"), (json::object{{"totalUnitCount", 100},
                                                     {"completedUnitCount", 100},
                                                     {"fileTotalCount", 1},
                                                     {"fileCompletedCount", 1},
                                                     {"cancelled", false}}));
}

TEST_F(FetchCommandTest, ARangeFetchAddsTheDeliveredRangeAndFlags) {
  daemon.answer(answerLine({{"item", item}}));
  // Only 64 of the 100 bytes have arrived, which is enough for the aligned range. This answer
  // carries no item, so the completion's item is null.
  daemon.answer(answerLine({{"path", file.string()}, {"arrived", 64}}));
  FetchRun run = runFetch({"doc-1", "--range", "50:5", "--align", "16"});
  EXPECT_EQ(run.status, 0);
  const json::object& completion = run.line.at("completion").as_object();
  // Bytes 50 to 55 widened to multiples of 16 start at 48 and end at 64, which makes a length of
  // 16. The progress still counts the 5 bytes asked for, and the daemon is asked up to 64.
  EXPECT_EQ(completion.at("range"), (json::object{{"location", 48}, {"length", 16}}));
  EXPECT_EQ(completion.at("flags"), 0);
  EXPECT_TRUE(completion.at("item").is_null());
  EXPECT_EQ(completion.at("progress").at("totalUnitCount"), 5);
  EXPECT_EQ(daemon.request(1).at("end"), 64);
}

TEST_F(FetchCommandTest, CancelAfterCancelsTheProgressObject) {
  daemon.answer(answerLine({{"item", item}}));
  // The daemon reports 10 of the 100 bytes and then only waits for the client to close, so the
  // fetch cannot complete and has to end by the cancellation.
  daemon.script({Send{answerLine({{"arrived", 10}})}, AwaitClientClose{}});
  FetchRun run = runFetch({"doc-1", "--cancel-after-ms", "0"});
  EXPECT_EQ(run.status, 1);
  const json::object& completion = run.line.at("completion").as_object();
  EXPECT_EQ(completion.at("error"),
            (json::object{
                {"domain", "NSCocoaErrorDomain"}, {"code", 3072}, {"userInfo", json::object{}}}));
  EXPECT_TRUE(completion.at("url").is_null());
  EXPECT_EQ(completion.at("progress").at("cancelled"), true);
}

TEST_F(FetchCommandTest, ANonExistentItemExitsWithOne) {
  // One answer is enough: the fetch ends when the item is not found, before contents are asked
  // for. The range is then printed as empty, not as the 0:10 that was requested.
  daemon.answer(R"({"error": "no such item"})"
                "\n");
  FetchRun run = runFetch({"gone", "--range", "0:10"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.line.at("completion").at("error").at("code"), NSFileProviderErrorNoSuchItem);
  EXPECT_EQ(run.line.at("completion").at("range"), (json::object{{"location", 0}, {"length", 0}}));
}

TEST(FetchCommandLineTest, UsageErrorsExitTwoAndPrintNothing) {
  // Ranges without a colon, with a letter, without a length and with trailing text; an alignment
  // without a range; a negative delay and one of the largest signed 64-bit value, which is a
  // well-formed number but still refused; and no item at all.
  const std::vector<std::string> lines[] = {
      {"doc-1", "--range", "50"},
      {"doc-1", "--range", "a:5"},
      {"doc-1", "--range", "5:"},
      {"doc-1", "--range", "5:5x"},
      {"doc-1", "--align", "16"},
      {"doc-1", "--cancel-after-ms", "-1"},
      {"doc-1", "--cancel-after-ms", "9223372036854775807"},
      {},
  };
  for (std::vector<std::string> arguments : lines) {
    arguments.insert(arguments.begin(), "fetch");
    ConsoleRun run = runConsoleInProcess(arguments);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_THAT(run.lines, ::testing::IsEmpty()) << ::testing::PrintToString(arguments);
  }
}

TEST(ProgressBarTest, ShowsTheFractionAndOnceKnownTheRateAndTimeLeft) {
  NSProgress progress;
  progress.setTotalUnitCount(200);
  progress.setCompletedUnitCount(50);
  // 50 of 200 is 25%, which fills 2 of the 8 cells. Rate and time are left out until they are set.
  EXPECT_EQ(console::progressBarText(progress, 8), "[##------]  25%");
  progress.setThroughput(1500000);
  progress.setEstimatedTimeRemaining(2.6);
  // The rate is in decimal units and the 2.6 seconds are rounded to 3.
  EXPECT_EQ(console::progressBarText(progress, 8), "[##------]  25%  1.5 MB/s  3 s left");
  progress.setCompletedUnitCount(400);  // never past full
  // 400 of 200 is held at 100%. The first 11 characters are exactly the bar and the percentage, so
  // the rate and time after them are not compared.
  EXPECT_EQ(console::progressBarText(progress, 4).substr(0, 11), "[####] 100%");
}

}  // namespace
}  // namespace NorvaneFiles
