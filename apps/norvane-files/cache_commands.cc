// norvane-files pin PATH..., unpin PATH..., evict PATH...: the mount's cache control, through
// the extended attributes that the mount takes on its files and folders. pin sets
// user.norvane.pin to "1" (keep the item's contents on the disk, fetching what is missing),
// unpin sets it to "0", evict sets user.norvane.evict to "1" (drop the cached contents).
// Each path is tried in turn; a path that fails is reported on standard error and the others
// are still tried. Exit status 1 when any path failed.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "platform/log.h"

namespace NorvaneFiles::console {
namespace {

struct CacheRequest {
  const char* attribute;
  const char* value;
};

// The error's text, with a hint when the path is on a file system that has no such attribute.
std::string failureText(int error) {
  std::string text = std::strerror(error);
  if (error == ENOTSUP || error == EOPNOTSUPP || error == ENODATA) {
    text = "not in a Norvane mount (" + text + ")";
  }
  return text;
}

int run(const CacheRequest& request, const std::vector<std::string>& paths) {
  int status = 0;
  for (const std::string& path : paths) {
    if (::setxattr(path.c_str(), request.attribute, request.value, std::strlen(request.value), 0) ==
        0) {
      continue;
    }
    const int error = errno;
    std::fprintf(stderr, "norvane-files: %s: %s\n", escapeControlCharacters(path).c_str(),
                 failureText(error).c_str());
    status = 1;
  }
  return status;
}

void addCacheCommand(CLI::App& app, Command& selected, const char* name, const char* description,
                     CacheRequest request) {
  auto* command = app.add_subcommand(name, description);
  auto paths = std::make_shared<std::vector<std::string>>();
  command->add_option("PATH", *paths, "files or folders inside a Norvane mount")->required();
  command->callback([&selected, paths, request] {
    selected = [paths, request](Extension&) { return run(request, *paths); };
  });
}

}  // namespace

void addPinCommand(CLI::App& app, Command& selected) {
  addCacheCommand(app, selected, "pin",
                  "Keep the contents of files or folders of the mount on the disk",
                  {"user.norvane.pin", "1"});
}

void addUnpinCommand(CLI::App& app, Command& selected) {
  addCacheCommand(app, selected, "unpin",
                  "Let the mount's cache drop the contents of files or folders again",
                  {"user.norvane.pin", "0"});
}

void addEvictCommand(CLI::App& app, Command& selected) {
  addCacheCommand(app, selected, "evict",
                  "Drop the cached contents of files or folders of the mount",
                  {"user.norvane.evict", "1"});
}

}  // namespace NorvaneFiles::console
