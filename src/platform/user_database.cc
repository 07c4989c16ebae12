#include "platform/user_database.h"

#include <pwd.h>
#include <mutex>
#include <vector>

namespace NorvaneFiles {
namespace {

std::optional<UserRecord> systemLookup(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  UserRecord record;
  if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') record.homeDirectory = found->pw_dir;
  return record;
}

std::mutex lookupMutex;
UserLookup& currentLookup() {
  static UserLookup lookup;  // guarded by lookupMutex
  return lookup;
}

}  // namespace

std::optional<UserRecord> lookupUser(uid_t uid) {
  UserLookup lookup;
  {
    std::lock_guard lock(lookupMutex);
    lookup = currentLookup();
  }
  return lookup ? lookup(uid) : systemLookup(uid);
}

void setUserLookup(UserLookup lookup) {
  std::lock_guard lock(lookupMutex);
  currentLookup() = std::move(lookup);
}

}  // namespace NorvaneFiles
