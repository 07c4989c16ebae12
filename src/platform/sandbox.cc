/*
 * Decides whether an open file may be read by asking the kernel for its path and testing that path
 * against the resolved form of each readable folder.
 */
#include "platform/sandbox.h"

#include <unistd.h>
#include <string>
#include <system_error>

#include "platform/user_database.h"

namespace NorvaneFiles {
namespace {

// The path the kernel records for an open descriptor, or nothing.
std::optional<std::string> openedPath(int descriptor) {
  std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  std::string target(4096, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    // readlink cuts a long target short without an error, so a result that fills the buffer may be
    // incomplete: 4096 bytes in the first buffer means another try with 8192.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::vector<std::filesystem::path> sandboxReadableFolders() {
  std::optional<std::filesystem::path> home = currentUserHome();
  if (!home) return {};
  std::filesystem::path library = *home / "Library";
  return {library / "Application Support" / "norvane", library / "Caches" / "norvane",
          library / "Caches" / "Norvane"};
}

bool sandboxAllowsReading(int descriptor) {
  auto opened = openedPath(descriptor);
  if (!opened || opened->empty() || opened->front() != '/') return false;
  for (const auto& folder : sandboxReadableFolders()) {
    std::error_code error;
    std::string real = std::filesystem::canonical(folder, error).string();
    // A folder that does not exist cannot be resolved; the others still count.
    if (error || real.empty()) continue;
    // The closing slash ends the prefix at a folder boundary; without it a sibling named
    // norvane-old would match norvane.
    if (real.back() != '/') real.push_back('/');
    if (opened->compare(0, real.size(), real) == 0) return true;
  }
  return false;
}

}  // namespace NorvaneFiles
