// Items for the mount's tests, made from item objects as the daemon sends them.
#pragma once

#include <optional>
#include <string>

#include "items/item.h"

namespace NorvaneFiles::testing {

// The root container's identifier, as the mount's fake extension is scripted with it.
inline constexpr const char* kRootContainerId = "NSFileProviderRootContainerItemIdentifier";

inline ItemPointer mountItem(const std::string& id, const std::string& parent,
                             const std::string& name, std::optional<std::int64_t> size,
                             double created = 1000.0) {
  json::object object{{"id", id}, {"parent", parent}, {"name", name}, {"created", created}};
  if (size) object["size"] = *size;
  json::value value = object;
  return Item::make(&value);
}

inline ItemPointer folderItem(const std::string& id, const std::string& parent,
                              const std::string& name, double created = 1000.0) {
  return mountItem(id, parent, name, std::nullopt, created);
}

inline ItemPointer fileItem(const std::string& id, const std::string& parent,
                            const std::string& name, std::int64_t size = 10,
                            double created = 1000.0) {
  return mountItem(id, parent, name, size, created);
}

}  // namespace NorvaneFiles::testing
