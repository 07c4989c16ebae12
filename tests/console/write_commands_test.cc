// The console's create, modify and delete commands, run as the program itself.
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/json.h"

namespace NorvaneFiles {
namespace {

using ::testing::MatchesRegex;

struct ConsoleRun {
  int status = -1;
  std::vector<json::value> lines;  // standard output, one JSON value per line
};

// Runs norvane-files with these arguments (no shell quoting needed); standard error is dropped.
ConsoleRun runConsole(const std::string& arguments) {
  std::string command = std::string(NORVANE_FILES_PROGRAM) + " " + arguments + " 2>/dev/null";
  ConsoleRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return run;
  }
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    run.lines.push_back(parseJSON(output.substr(start, end - start)));
  }
  return run;
}

const json::object kFirstVersion{{"contentVersion", "31"}, {"metadataVersion", "31"}};

TEST(WriteCommandsTest, CreatePrintsTheEchoUnderANewUUID) {
  ConsoleRun run = runConsole(
      "create --parent NSFileProviderRootContainerItemIdentifier --name a.pdf "
      "--type com.adobe.pdf --size 512");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  json::object completion = run.lines[0].at("completion").as_object();
  json::object item = completion.at("item").as_object();
  EXPECT_THAT(std::string(item.at("itemIdentifier").as_string()),
              MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  item.erase("itemIdentifier");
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
    ConsoleRun run = runConsole(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments;
    json::value expected = {{"completion",
                             {{"item", c.item},
                              {"pendingFields", 0},
                              {"shouldFetchContent", false},
                              {"error", nullptr}}}};
    EXPECT_THAT(run.lines, ::testing::ElementsAre(expected)) << c.arguments;
  }
}

TEST(WriteCommandsTest, DeleteSucceeds) {
  ConsoleRun run = runConsole("delete doc-7");
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.lines, ::testing::ElementsAre(json::value{{"completion", {{"error", nullptr}}}}));
}

TEST(WriteCommandsTest, UsageErrorsCallNothing) {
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
    ConsoleRun run = runConsole(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_THAT(run.lines, ::testing::IsEmpty()) << arguments;
  }
}

}  // namespace
}  // namespace NorvaneFiles
