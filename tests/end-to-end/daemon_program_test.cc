// End-to-end: lookups, refusals, stopping and restarting the daemon.
#include "end-to-end/end_to_end_fixture.h"

namespace NorvaneFiles::testing {
namespace {

using ::testing::ElementsAre;

// Identifiers are inode numbers taken from the origin folder, except for the root, which has its
// own constant, is its own parent and bears the origin folder's name. An item deeper down names
// its direct folder as parent: data.bin gives the inode of docs/deeper, not that of docs.
TEST_F(EndToEndTest, TheConsoleLooksItemsUpInTheDaemonsTree) {
  startDaemon();
  struct Case {
    std::string identifier;
    std::string filename;
    std::string parent;
    // Empty for a folder, which selects the other branch of the checks below: a folder must leave
    // documentSize out altogether, not report 0.
    std::optional<std::int64_t> size;
  };
  const Case cases[] = {
      {kRootContainerId, origin.path().filename().string(), kRootContainerId, std::nullopt},
      {inodeOf(origin.path() / "notes.txt"), "notes.txt", kRootContainerId, 11},
      {inodeOf(origin.path() / "docs"), "docs", kRootContainerId, std::nullopt},
      {inodeOf(origin.path() / "docs/deeper/data.bin"), "data.bin",
       inodeOf(origin.path() / "docs/deeper"), 5000},
  };
  for (const Case& c : cases) {
    ConsoleResult result = console({"item", c.identifier});
    EXPECT_EQ(result.status, 0) << result.errors;
    json::object item = completion(result).at("item").as_object();
    EXPECT_EQ(item.at("itemIdentifier"), json::value(c.identifier));
    EXPECT_EQ(item.at("filename"), json::value(c.filename));
    EXPECT_EQ(item.at("parentItemIdentifier"), json::value(c.parent));
    if (c.size) {
      EXPECT_EQ(item.at("documentSize"), *c.size) << c.filename;
    } else {
      EXPECT_FALSE(item.contains("documentSize")) << c.filename;
      EXPECT_EQ(item.at("contentType"), "public.folder");
    }
    EXPECT_TRUE(item.at("creationDate").is_number());
  }

  // An id that no item has still yields a JSON completion, with an error in place of the item, and
  // exit status 1.
  ConsoleResult missing = console({"item", "123456789012345"});
  EXPECT_EQ(missing.status, 1);
  json::object error = completion(missing).at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSFileProviderErrorDomain");
  EXPECT_EQ(error.at("code"), -1005);
}

TEST_F(EndToEndTest, TheDaemonAnswersAnythingButAWellFormedRequestWithItsTokenByOneRefusal) {
  startDaemon();
  struct Case {
    std::string line;
    const char* error;
  };
  // The last case carries the real token, so the refusal can only come from its op; this is why
  // the daemon has to be started before the table is built. A missing token is answered just like
  // a wrong one.
  const Case cases[] = {
      {R"({"op":"item","id":"root","token":"not-the-token"})"
       "\n",
       "wrong token"},
      {R"({"op":"item","id":"root"})"
       "\n",
       "wrong token"},
      {"item root\n", "malformed request"},
      {R"({"op":"rename","token":")" + daemon->token() + "\"}\n", "unknown op"},
  };
  for (const Case& c : cases) {
    // Exactly one line must come back, equal to the serialized object, so a second answer or an
    // extra member fails.
    EXPECT_THAT(exchangeLines(daemon->port(), c.line),
                ElementsAre(writeJSON(json::object{{"error", c.error}})))
        << c.line;
  }
}

TEST_F(EndToEndTest, StoppingTheDaemonRemovesItsConfigurationFile) {
  for (int signal : {SIGINT, SIGTERM}) {
    startDaemon();
    // Without this check the one after the stop would also pass if the file had never been
    // written.
    ASSERT_TRUE(std::filesystem::exists(configurationFileIn(home)));
    stopDaemon(signal);
    EXPECT_FALSE(std::filesystem::exists(configurationFileIn(home))) << strsignal(signal);

    ConsoleResult result = console({"item", kRootContainerId});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(completion(result).at("error").as_object().at("code"), -1004);
    EXPECT_THAT(result.errors, ::testing::HasSubstr("the daemon is not running"));
  }
}

TEST_F(EndToEndTest, ADaemonRestartedOnAnotherPortWithAnotherTokenIsFoundByTheNextRequest) {
  startDaemon();
  EXPECT_EQ(console({"item", kRootContainerId}).status, 0);
  // Copied before the stop, because `daemon` stands for the second process once it has started.
  int firstPort = daemon->port();
  std::string firstToken = daemon->token();
  stopDaemon();

  int port = freePort(firstPort);
  startDaemon({"--port", std::to_string(port)});
  EXPECT_EQ(daemon->port(), port);
  EXPECT_NE(daemon->token(), firstToken);
  // The console is given neither the new port nor the new token, so it succeeds only by finding
  // both itself.
  ConsoleResult result = console({"item", kRootContainerId});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(completion(result).at("item").as_object().at("itemIdentifier"), kRootContainerId);
}

TEST_F(EndToEndTest, WhatTheDaemonWritesStaysInTheIsolatedHome) {
  startDaemon();
  // An end of 0 asks for the whole file, and the last answer carries the path of the fetched copy.
  auto answers = ask({{"op", "fetch"}, {"id", inodeOf(origin.path() / "notes.txt")}, {"end", 0}});
  ASSERT_FALSE(answers.empty());
  // The daemon names the file as it sees it: under the real home, where the test's folder is
  // bound.
  std::filesystem::path path = std::string(answers.back().at("path").as_string());
  EXPECT_EQ(path.parent_path(), home.seenAs() / "Library/Caches/norvane");
  // Only the file name is taken from the daemon's path; the folder is the one through which the
  // test reaches the cache.
  EXPECT_EQ(readFile(daemon->cacheFolder() / path.filename()), "some notes\n");
}

TEST_F(EndToEndTest, AConsoleWithTheWrongTokenIsRefused) {
  startDaemon();
  json::object forged{{"port", daemon->port()}, {"token", "0000"}};
  // The port stays right, so the request reaches the daemon and only the token is at fault. The
  // temporary stream closes at the end of this statement, so the file is complete before the
  // console runs.
  std::ofstream(configurationFileIn(home), std::ios::trunc) << writeJSON(forged);
  ConsoleResult result = console({"item", kRootContainerId});
  EXPECT_EQ(result.status, 1);
  const json::object& error = completion(result).at("error").as_object();
  EXPECT_EQ(error.at("domain"), "NSCocoaErrorDomain");
  EXPECT_EQ(error.at("code"), 256);
  // The daemon's own error text is passed on as the description, with nothing else beside it.
  EXPECT_EQ(error.at("userInfo"), (json::object{{"NSLocalizedDescriptionKey", "wrong token"}}));
  EXPECT_THAT(result.errors, ::testing::HasSubstr("daemon refused: wrong token"));
}

}  // namespace
}  // namespace NorvaneFiles::testing
