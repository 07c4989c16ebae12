// Items for the mount's tests, made from item objects as the daemon sends them.
#pragma once

#include <optional>
#include <string>

#include "items/item.h"
#include "support/item_objects.h"

namespace NorvaneFiles::testing {

// Goes through the daemon's JSON form, so the item is made by Item::make from an object rather
// than field by field. Without a size the object has no "size" key, which makes it a folder; the
// creation date is always sent.
inline ItemPointer mountItem(const std::string& id, const std::string& parent,
                             const std::string& name, std::optional<std::int64_t> size,
                             double created = 1000.0) {
  // Item::make takes a pointer, so the object needs a named json::value to point to.
  json::value value = daemonItemObject(id, parent, name, size, created);
  return Item::make(&value);
}

inline ItemPointer folderItem(const std::string& id, const std::string& parent,
                              const std::string& name, double created = 1000.0) {
  return mountItem(id, parent, name, std::nullopt, created);
}

// A size of 0 still makes a file, since the key is present.
inline ItemPointer fileItem(const std::string& id, const std::string& parent,
                            const std::string& name, std::int64_t size = 10,
                            double created = 1000.0) {
  return mountItem(id, parent, name, size, created);
}

}  // namespace NorvaneFiles::testing
