/*
 * Looks a user up through a replaceable function, falling back to the system's database when none
 * is set. A database that cannot be read throws, while a missing user gives nothing, so callers
 * can tell the two apart.
 */
#include "platform/user_database.h"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace NorvaneFiles {
namespace {

std::mutex lookupMutex;
UserLookup& currentLookup() {
  static UserLookup lookup;  // guarded by lookupMutex
  return lookup;
}

}  // namespace

std::optional<UserRecord> lookupSystemUser(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  // Out of descriptors or memory, the database could not be read: that says nothing of the user.
  if (error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO || error == EINTR) {
    throw std::system_error(error, std::generic_category(), "cannot read the user database");
  }
  if (error != 0 || found == nullptr) return std::nullopt;
  UserRecord record;
  // pw_dir points into buffer, which goes when this function returns, so the text is copied into
  // the record.
  if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') record.homeDirectory = found->pw_dir;
  return record;
}

std::optional<UserRecord> lookupUser(uid_t uid) {
  UserLookup lookup;
  {
    std::lock_guard lock(lookupMutex);
    // Copied so that the call runs without the lock: the lookup may then call setUserLookup
    // itself, and replacing it meanwhile does not destroy the one running.
    lookup = currentLookup();
  }
  return lookup ? lookup(uid) : lookupSystemUser(uid);
}

void setUserLookup(UserLookup lookup) {
  std::lock_guard lock(lookupMutex);
  currentLookup() = std::move(lookup);
}

std::optional<std::filesystem::path> currentUserHome() {
  std::optional<UserRecord> user = lookupUser(::getuid());
  if (!user || !user->homeDirectory || user->homeDirectory->empty()) return std::nullopt;
  return std::filesystem::path(*user->homeDirectory);
}

}  // namespace NorvaneFiles
