// The console's create, modify and delete commands, run in-process as the program would.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/console_runner.h"

namespace NorvaneFiles {
namespace {

using ::testing::MatchesRegex;

using testing::commandWords;
using testing::ConsoleRun;
using testing::runConsoleInProcess;

// The version in every item that these tests expect back, for a create as well as for a modify.
const json::object kFirstVersion{{"contentVersion", "31"}, {"metadataVersion", "31"}};

// The identifier differs from run to run, so it is matched against the pattern of an uppercase
// version 4 UUID and then erased, which lets the rest be compared exactly.
TEST(WriteCommandsTest, CreatePrintsTheEchoUnderANewUUID) {
  ConsoleRun run = runConsoleInProcess(
      commandWords("create --parent NSFileProviderRootContainerItemIdentifier --name a.pdf "
                   "--type com.adobe.pdf --size 512"));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  // This and the item below are copies, so erasing members from them leaves run.lines as it was.
  json::object completion = run.lines[0].at("completion").as_object();
  json::object item = completion.at("item").as_object();
  EXPECT_THAT(std::string(item.at("itemIdentifier").as_string()),
              MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  item.erase("itemIdentifier");
  // Equality of whole objects also fails on a member that should not be there.
  EXPECT_EQ(item,
            (json::object{{"parentItemIdentifier", "NSFileProviderRootContainerItemIdentifier"},
                          {"filename", "a.pdf"},
                          {"contentType", "com.adobe.pdf"},
                          {"documentSize", 512},
                          {"capabilities", 43},
                          {"fileSystemFlags", 6},
                          {"itemVersion", kFirstVersion}}));
  completion.erase("item");
  EXPECT_EQ(
      completion,
      (json::object{{"pendingFields", 0}, {"shouldFetchContent", false}, {"error", nullptr}}));
}

TEST(WriteCommandsTest, ModifyKeepsTheIdentifierAndLeavesOutWhatWasNotGiven) {
  struct Case {
    const char* arguments;
    json::object item;
  };
  // The identifier comes from the command line, with no new UUID. The folder type gets
  // fileSystemFlags 7 where the data type gets 6. Neither case gives --size, so documentSize must
  // be absent, not 0 or null.
  const Case cases[] = {
      {"modify doc-7 --parent p1 --name Renamed --type public.folder",
       {{"itemIdentifier", "doc-7"},
        {"parentItemIdentifier", "p1"},
        {"filename", "Renamed"},
        {"contentType", "public.folder"},
        {"capabilities", 43},
        {"fileSystemFlags", 7},
        {"itemVersion", kFirstVersion}}},
      // No --type: the data type; no --size: no size.
      {"modify doc-7 --parent p2 --name notes.txt",
       {{"itemIdentifier", "doc-7"},
        {"parentItemIdentifier", "p2"},
        {"filename", "notes.txt"},
        {"contentType", "public.data"},
        {"capabilities", 43},
        {"fileSystemFlags", 6},
        {"itemVersion", kFirstVersion}}},
  };
  for (const Case& c : cases) {
    ConsoleRun run = runConsoleInProcess(commandWords(c.arguments));
    EXPECT_EQ(run.status, 0) << c.arguments;
    json::value expected = {{"completion",
                             {{"item", c.item},
                              {"pendingFields", 0},
                              {"shouldFetchContent", false},
                              {"error", nullptr}}}};
    // Exactly one line may be printed, and the failure message names the command that was run.
    EXPECT_THAT(run.lines, ::testing::ElementsAre(expected)) << c.arguments;
  }
}

// The completion of a delete holds only the error, without the item and pending fields that create
// and modify report.
TEST(WriteCommandsTest, DeleteSucceeds) {
  ConsoleRun run = runConsoleInProcess(commandWords("delete doc-7"));
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.lines, ::testing::ElementsAre(json::value{{"completion", {{"error", nullptr}}}}));
}

TEST(WriteCommandsTest, UsageErrorsCallNothing) {
  // A size must be a whole number from 0 up to the 64-bit maximum: 9223372036854775808 is one too
  // many. The other cases have an unknown type, no name, or no identifier for modify and delete.
  const char* const cases[] = {
      "create --parent p --name x --type com.example.unknown",
      "create --parent p --name x --size -1",
      "create --parent p --name x --size 1.5",
      "create --parent p --name x --size 9223372036854775808",
      "create --parent p",
      "modify --parent p --name x",
      "delete",
  };
  for (const char* arguments : cases) {
    ConsoleRun run = runConsoleInProcess(commandWords(arguments));
    // Status 2 tells a usage error from the 0 of a completed command, and the empty output shows
    // that no completion was reported.
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_THAT(run.lines, ::testing::IsEmpty()) << arguments;
  }
}

}  // namespace
}  // namespace NorvaneFiles
