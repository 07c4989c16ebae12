/*
 * Runs the item command in-process and checks the one completion line it prints, in which either
 * the item or the error is null, together with the exit status. Where a daemon is needed, a
 * scripted one gives prepared answers; without one, the command must report the server as
 * unreachable. The test home has to exist before the daemon and the command.
 */
#include <gmock/gmock.h>

#include "support/console_runner.h"
#include "support/log_recorder.h"
#include "support/scripted_daemon.h"

namespace NorvaneFiles {
namespace {

using testing::LogRecord;
using testing::LogRecorder;
using testing::runConsoleInProcess;
using testing::ScriptedDaemon;
using testing::TestHome;

TEST(ItemCommandTest, WithoutADaemonPrintsServerUnreachableAndExitsOne) {
  TestHome home;
  // Set up before the run, so that it catches what the command logs.
  LogRecorder log;
  // No daemon was started in this home, so the connection itself fails. The caller sees only the
  // error code; the reason goes to the log, which is checked below.
  auto run = runConsoleInProcess({"item", "NSFileProviderRootContainerItemIdentifier"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], json::parse(R"({"completion": {"item": null, "error":
      {"domain": "NSFileProviderErrorDomain", "code": -1004, "userInfo": {}}}})"));
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{
                {"error", "extension", "daemon unreachable: the daemon is not running"}}));
}

TEST(ItemCommandTest, PrintsTheItemWithEveryMemberItHas) {
  TestHome home;
  ScriptedDaemon daemon(home);
  // The answers are given in the order they are scripted: this one to the request for "17", the
  // next to the one for "9".
  daemon.answer(
      R"({"item": {"id": "17", "parent": "root", "name": "report.pdf", "size": 512, "created": 90.5}})"
      "\n");
  daemon.answer(R"({"item": {"id": "9", "parent": "17", "name": "Photos"}})"
                "\n");
  auto file = runConsoleInProcess({"item", "17"});
  auto folder = runConsoleInProcess({"item", "9"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(folder.status, 0);
  ASSERT_EQ(file.lines.size(), 1u);
  ASSERT_EQ(folder.lines.size(), 1u);
  // The single "created" time is printed as both creation and modification date, and the size as
  // documentSize.
  EXPECT_EQ(file.lines[0], json::parse(R"({"completion": {"item": {
      "itemIdentifier": "17", "parentItemIdentifier": "NSFileProviderRootContainerItemIdentifier",
      "filename": "report.pdf", "contentType": "com.adobe.pdf", "documentSize": 512,
      "creationDate": 90.5, "contentModificationDate": 90.5, "capabilities": 43,
      "fileSystemFlags": 6, "itemVersion": {"contentVersion": "31", "metadataVersion": "31"}},
      "error": null}})"));
  // The daemon sent neither size nor time for this one, so it is taken for a folder, and those
  // members are absent, not null.
  EXPECT_EQ(folder.lines[0], json::parse(R"({"completion": {"item": {
      "itemIdentifier": "9", "parentItemIdentifier": "17", "filename": "Photos",
      "contentType": "public.folder", "capabilities": 43, "fileSystemFlags": 7,
      "itemVersion": {"contentVersion": "31", "metadataVersion": "31"}}, "error": null}})"));
}

TEST(ItemCommandTest, AnIdentifierThatIsNotUTF8IsReportedNotCrashedOn) {
  TestHome home;
  ScriptedDaemon daemon(home);
  // The byte 0xff is not valid UTF-8, so the identifier cannot be put into a JSON request. The
  // command must still print a proper completion with an error.
  auto run = runConsoleInProcess({"item", "bad\xff"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 1u);
  const auto& error = run.lines[0].at("completion").at("error");
  EXPECT_EQ(error.at("domain"), "NSCocoaErrorDomain");
  EXPECT_EQ(error.at("code"), 3852);
  // An empty line means that the daemon received no request.
  EXPECT_EQ(daemon.requestLine(0), "")
      << "nothing may be sent for a request that cannot be written";
}

TEST(ItemCommandTest, UsageErrorsExitTwo) {
  // No command at all, a missing identifier, an unknown command and one identifier too many.
  for (auto arguments :
       std::vector<std::vector<std::string>>{{}, {"item"}, {"nonsense"}, {"item", "a", "b"}}) {
    EXPECT_EQ(runConsoleInProcess(arguments).status, 2) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace NorvaneFiles
