// The user database seam. By default it answers from the system's database (getpwuid_r);
// tests and hosts replace the lookup so that nothing reads the real home directory.
// Thread-safe: the lookup may be replaced while other threads use it.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace NorvaneFiles {

struct UserRecord {
  std::optional<std::string> homeDirectory;  // absent: the entry names no home
};

// Gives the entry for a user id, or nothing when the database has none.
using UserLookup = std::function<std::optional<UserRecord>(uid_t)>;

std::optional<UserRecord> lookupUser(uid_t uid);
// Replaces the lookup; an empty function restores the system's database.
void setUserLookup(UserLookup lookup);

// The entry for a user id in the system's database itself, whatever lookup is in place. Throws
// std::system_error when the database cannot be read (no descriptor or memory left).
std::optional<UserRecord> lookupSystemUser(uid_t uid);

// The home directory of the real user id, through the lookup in place: nothing when the
// database has no entry for it, or an entry with no home or an empty one. Throws
// std::system_error when the database cannot be read.
std::optional<std::filesystem::path> currentUserHome();

}  // namespace NorvaneFiles
