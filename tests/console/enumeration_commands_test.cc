// The console's list, changes and anchor commands, run in-process as the program runs them
// against a scripted daemon: the lines they print and the exit status.
#include <gmock/gmock.h>

#include "enumeration_printing.h"
#include "support/console_runner.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using testing::ConsoleRun;
using testing::runConsoleInProcess;
using testing::ScriptedDaemon;
using testing::TestHome;

// An item as the daemon sends it. The cases put it into their answers and expect kFilePrinted in
// the output.
const char* kFile = R"({"id":"f","parent":"root","name":"a.pdf","size":3,"created":2.5})";
// The same item as the console prints it: "root" becomes the platform's root identifier, the
// content type follows from the .pdf name, and "created" serves as both dates.
const char* kFilePrinted =
    R"({"itemIdentifier":"f","parentItemIdentifier":"NSFileProviderRootContainerItemIdentifier",)"
    R"("filename":"a.pdf","contentType":"com.adobe.pdf","documentSize":3,"creationDate":2.5,)"
    R"("contentModificationDate":2.5,"capabilities":43,"fileSystemFlags":6,)"
    R"("itemVersion":{"contentVersion":"31","metadataVersion":"31"}})";

TEST(EnumerationCommandsTest, PrintEachCallAsOneLineAndExitWithTheOutcome) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string request;  // without the token
    std::vector<std::string> lines;
    int status;
  };
  const std::string file = kFilePrinted;
  // The working set is asked for as "all", and the page given does not appear in the request. A
  // deleted "root" is printed as the root identifier. The hex 41fF is the bytes 0x41, "A", and
  // 0xff, which is not UTF-8 and goes out as U+FFFD. An anchor that comes as the number 7 and not
  // as text completes with null.
  const Case cases[] = {
      {{"list", "NSFileProviderWorkingSetContainerItemIdentifier", "--page", "p"},
       std::string(R"({"items":[)") + kFile + "]}",
       R"({"op":"list","id":"all"})",
       {R"({"didEnumerateItems":[)" + file + "]}", R"({"finishEnumeratingUpToPage":null})"},
       0},
      {{"list", "gone"},
       R"({"error":"no such item"})",
       R"({"op":"list","id":"gone"})",
       {R"({"finishEnumeratingWithError":{"domain":"NSFileProviderErrorDomain","code":-1005,)"
        R"("userInfo":{"NSFileProviderErrorNonExistentItemIdentifierKey":"gone"}}})"},
       1},
      {{"changes", "7"},
       std::string(R"({"items":[)") + kFile + R"(],"deleted":["root","x"],"anchor":"8"})",
       R"({"op":"changes","anchor":"7"})",
       {R"({"didUpdateItems":[)" + file + "]}",
        R"({"didDeleteItemsWithIdentifiers":["NSFileProviderRootContainerItemIdentifier","x"]})",
        R"({"finishEnumeratingChangesUpToSyncAnchor":{"anchor":"8","moreComing":false}})"},
       0},
      {{"changes", ""},
       "{}",
       R"({"op":"changes","anchor":""})",
       {R"({"didUpdateItems":[]})",
        R"({"finishEnumeratingChangesUpToSyncAnchor":{"anchor":"","moreComing":false}})"},
       0},
      {{"changes", "--anchor-hex", "41fF"},
       R"({"error":"expired"})",
       R"({"op":"changes","anchor":"A\ufffd"})",
       {R"({"finishEnumeratingWithError":{"domain":"NSFileProviderErrorDomain","code":-1002,)"
        R"("userInfo":{}}})"},
       1},
      {{"anchor"},
       R"({"anchor":"9"})",
       R"({"op":"anchor"})",
       {R"({"completion":{"anchor":"9"}})"},
       0},
      {{"anchor"},
       R"({"anchor":7})",
       R"({"op":"anchor"})",
       {R"({"completion":{"anchor":null}})"},
       0},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    // A new home and daemon for each case, so that request 0 below is the one this case caused.
    TestHome home;
    ScriptedDaemon daemon(home);
    daemon.answer(c.answer + "\n");
    ConsoleRun run = runConsoleInProcess(c.args);
    // Output and expectation are compared as parsed JSON, so spacing in the expected lines does
    // not matter, but their number and order do.
    std::vector<json::value> expected;
    for (const std::string& line : c.lines) expected.push_back(json::parse(line));
    EXPECT_EQ(run.lines, expected) << label;
    EXPECT_EQ(run.status, c.status) << label;
    json::object request = daemon.request(0);
    // The cases list requests without the token, so it is taken out before the comparison, which
    // then covers all remaining members.
    request.erase("token");
    EXPECT_EQ(request, json::parse(c.request)) << label;
  }
}

TEST(EnumerationCommandsTest, AnAnchorThatIsNotUTF8PrintsAsHex) {
  // The daemon's anchors are always text; the hex form shows an anchor the console was given.
  EXPECT_EQ(console::anchorJSON(NSFileProviderSyncAnchor{"a\xff"}),
            (json::object{{"anchorHex", "61ff"}}));
  // Bytes above 0x7f alone do not call for hex: c3 a9 is a valid UTF-8 sequence and is printed as
  // text.
  EXPECT_EQ(console::anchorJSON(NSFileProviderSyncAnchor{"\xc3\xa9"}),
            (json::object{{"anchor", "\xc3\xa9"}}));
  // No anchor is null, which differs from the empty string that an empty anchor gives.
  EXPECT_EQ(console::anchorJSON(std::nullopt), (json::object{{"anchor", nullptr}}));
}

TEST(EnumerationCommandsTest, UsageErrorsExitTwoAndPrintNothing) {
  // Missing arguments, an anchor given in both forms, hex with an odd number of digits, hex with
  // other letters, and an argument too many. No daemon is scripted, as these must fail on the
  // command line alone.
  const std::vector<std::string> cases[] = {
      {"list"},
      {"changes"},
      {"changes", "a", "--anchor-hex", "00"},
      {"changes", "--anchor-hex", "abc"},
      {"changes", "--anchor-hex", "zz"},
      {"anchor", "extra"},
  };
  for (const auto& args : cases) {
    ConsoleRun run = runConsoleInProcess(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(run.lines, ::testing::IsEmpty()) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace NorvaneFiles
