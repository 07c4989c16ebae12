// Item objects as the daemon sends them, for tests that script a daemon or feed the decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

namespace NorvaneFiles::testing {

// The root container's identifier as the extension gives it (the daemon calls it "root").
inline constexpr const char* kRootContainerId = "NSFileProviderRootContainerItemIdentifier";

// An item object as the daemon sends it: a file when SIZE is given, a folder otherwise; with a
// creation date only when CREATED is given.
inline json::object daemonItemObject(const std::string& id, const std::string& parent,
                                     const std::string& name,
                                     std::optional<std::int64_t> size = std::nullopt,
                                     std::optional<double> created = std::nullopt) {
  json::object object{{"id", id}, {"parent", parent}, {"name", name}};
  if (created) object["created"] = *created;
  if (size) object["size"] = *size;
  return object;
}

// A file of SIZE bytes in the daemon's root folder, named after its identifier.
inline json::object daemonFileObject(const std::string& id, std::int64_t size) {
  return daemonItemObject(id, "root", id + ".pdf", size);
}

}  // namespace NorvaneFiles::testing
