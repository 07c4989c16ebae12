#include "platform/user_database.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include "support/test_home.h"

namespace NorvaneFiles {
namespace {

namespace fs = std::filesystem;

// Puts back the lookup that the test program runs with: no entry for anyone.
class UserDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::setUserWithoutHome(true); }
};

TEST_F(UserDatabaseTest, TheCurrentHomeIsTheRealUsersEntryWhenItNamesOne) {
  struct Case {
    const char* name;
    std::optional<UserRecord> entry;
    std::optional<fs::path> home;
  };
  const Case cases[] = {
      {"an entry with a home", UserRecord{"/home/someone"}, fs::path("/home/someone")},
      {"an entry without a home", UserRecord{}, std::nullopt},
      {"an entry with an empty home", UserRecord{""}, std::nullopt},
      {"no entry", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<uid_t> asked;
    setUserLookup([&](uid_t uid) {
      asked = uid;
      return c.entry;
    });
    EXPECT_EQ(currentUserHome(), c.home) << c.name;
    EXPECT_EQ(asked, ::getuid()) << c.name;
  }
}

// The system's own entry stays in reach under a replaced lookup: it is what the lookup gives
// once the system's database is back in place.
TEST_F(UserDatabaseTest, TheSystemEntryIgnoresTheLookupInPlace) {
  setUserLookup([](uid_t) { return UserRecord{"/from/the/replacement"}; });
  std::optional<UserRecord> underReplacement = lookupSystemUser(::getuid());
  setUserLookup({});
  std::optional<UserRecord> fromSystem = lookupUser(::getuid());
  ASSERT_EQ(underReplacement.has_value(), fromSystem.has_value());
  if (fromSystem) {
    EXPECT_EQ(underReplacement->homeDirectory, fromSystem->homeDirectory);
  }
}

}  // namespace
}  // namespace NorvaneFiles
