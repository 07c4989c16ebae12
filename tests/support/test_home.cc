/*
 * Replaces the user lookup with one that ignores the user id and answers with the temporary
 * folder, and places configuration and cache files at paths beneath it.
 */
#include "support/test_home.h"

#include "daemon/configuration.h"
#include "platform/user_database.h"

namespace NorvaneFiles::testing {

TestHome::TestHome() {
  std::string home = dir_.path().string();
  // The path is captured by value, so the lookup holds no reference to this object.
  setUserLookup([home](uid_t) { return UserRecord{home}; });
}

TestHome::~TestHome() { setUserWithoutHome(true); }

void TestHome::writeConfiguration(const std::string& text) const {
  auto path = configurationPath(dir_.path());
  // TempDir::write takes a path below the folder, so the full configuration path is made relative
  // first.
  dir_.write(std::filesystem::relative(path, dir_.path()), text);
}

void TestHome::removeConfiguration() const {
  std::filesystem::remove(configurationPath(dir_.path()));
}

std::filesystem::path TestHome::writeCacheFile(const std::filesystem::path& name,
                                               const std::string& bytes) const {
  return dir_.write(std::filesystem::path("Library") / "Caches" / "norvane" / name, bytes);
}

void setUserWithoutHome(bool noEntryAtAll) {
  setUserLookup([noEntryAtAll](uid_t) -> std::optional<UserRecord> {
    if (noEntryAtAll) return std::nullopt;
    return UserRecord{};
  });
}

}  // namespace NorvaneFiles::testing
