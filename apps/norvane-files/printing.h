// How the console shows what the service receives: items, errors, progress objects, each as a
// compact JSON value, and one output line per call that the extension makes back.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_provider_item.h"
#include "platform/json.h"
#include "platform/ns_error.h"
#include "platform/progress.h"

namespace NorvaneFiles::console {

// A string as the console shows it: ill-formed UTF-8 bytes become U+FFFD.
json::value printable(std::string_view text);

// {"itemIdentifier", ..., "itemVersion": {"contentVersion", "metadataVersion"}}; members the
// item does not have are left out. A null item prints as null.
json::value itemJSON(const ItemPointer& item);
// {"domain", "code", "userInfo"}; no error prints as null.
json::value errorJSON(const std::optional<NSError>& error);
// {"totalUnitCount", ..., "cancelled"}; throughput and time remaining only once set.
json::value progressJSON(const NSProgress& progress);

// Lower-case hex of a byte string.
std::string hexBytes(std::string_view bytes);

// Writes one line of compact JSON to the output (standard output unless set otherwise).
// Thread-safe: lines never interleave.
void printLine(const json::value& line);
// Writes {"KEY":[ITEM,...]} as one line, the same as printLine would, but item by item, so that
// a listing of millions of items never exists as one JSON tree.
void printItemsLine(std::string_view key, const std::vector<ItemPointer>& items);
// Where printLine writes from now on; tests point it at a file.
void setOutput(std::FILE* output);

}  // namespace NorvaneFiles::console
