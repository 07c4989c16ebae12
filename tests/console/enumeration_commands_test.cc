// The console's list, changes and anchor commands, run through the console library against a
// scripted daemon: the lines they print and the exit status.
#include <gmock/gmock.h>
#include <CLI/CLI.hpp>

#include "command.h"
#include "enumeration_printing.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using testing::ScriptedDaemon;
using testing::TestHome;

struct ConsoleRun {
  int status;
  std::vector<json::value> lines;
};

// Parses the arguments as the program does and runs the chosen command, capturing what it
// prints. A usage error throws CLI::ParseError, as it does before the program exits with 2.
ConsoleRun runConsole(std::vector<std::string> args) {
  CLI::App app;
  app.require_subcommand(1);
  console::Command selected;
  console::addListCommand(app, selected);
  console::addChangesCommand(app, selected);
  console::addAnchorCommand(app, selected);
  args.insert(args.begin(), "norvane-files");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  app.parse(static_cast<int>(argv.size()), argv.data());

  Extension extension(NSFileProviderDomain{"norvane", "norvane"});
  ::testing::internal::CaptureStdout();
  int status = selected(extension);
  std::string out = ::testing::internal::GetCapturedStdout();
  ConsoleRun run{status, {}};
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(json::parse(out.substr(start, end - start)));
  }
  EXPECT_EQ(start, out.size()) << "output ends without a line feed: " << out;
  return run;
}

const char* kFile = R"({"id":"f","parent":"root","name":"a.pdf","size":3,"created":2.5})";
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
    TestHome home;
    ScriptedDaemon daemon(home);
    daemon.answer(c.answer + "\n");
    ConsoleRun run = runConsole(c.args);
    std::vector<json::value> expected;
    for (const std::string& line : c.lines) expected.push_back(json::parse(line));
    EXPECT_EQ(run.lines, expected) << label;
    EXPECT_EQ(run.status, c.status) << label;
    json::object request = daemon.request(0);
    request.erase("token");
    EXPECT_EQ(request, json::parse(c.request)) << label;
  }
}

TEST(EnumerationCommandsTest, AnAnchorThatIsNotUTF8PrintsAsHex) {
  // The daemon's anchors are always text; the hex form shows an anchor the console was given.
  EXPECT_EQ(console::anchorJSON(NSFileProviderSyncAnchor{"a\xff"}),
            (json::object{{"anchorHex", "61ff"}}));
  EXPECT_EQ(console::anchorJSON(NSFileProviderSyncAnchor{"\xc3\xa9"}),
            (json::object{{"anchor", "\xc3\xa9"}}));
  EXPECT_EQ(console::anchorJSON(std::nullopt), (json::object{{"anchor", nullptr}}));
}

TEST(EnumerationCommandsTest, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {"list"},
      {"changes"},
      {"changes", "a", "--anchor-hex", "00"},
      {"changes", "--anchor-hex", "abc"},
      {"changes", "--anchor-hex", "zz"},
      {"anchor", "extra"},
  };
  for (const auto& args : cases) {
    EXPECT_THROW(runConsole(args), CLI::ParseError) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace NorvaneFiles
