/*
 * Turns items, errors and progress objects into JSON values and writes JSON as lines to one output
 * shared by all threads. The builders touch no shared state; outside text passes through printable
 * or hexBytes on its way into them. The two print functions and setOutput share one mutex, which
 * guards the choice of output and keeps each line in one piece.
 */
#include "printing.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/utf8.h"

namespace NorvaneFiles::console {

namespace {

// Dates and durations come from outside data; a non-finite one prints as null.
json::value finiteOrNull(double value) {
  return std::isfinite(value) ? json::value(value) : json::value(nullptr);
}

}  // namespace

json::value printable(std::string_view text) {
  return json::string(isValidUTF8(text) ? std::string(text) : decodeUTF8Lossy(text));
}

json::value itemJSON(const ItemPointer& item) {
  // The null pointer becomes JSON null.
  if (!item) return nullptr;
  json::object out;
  out["itemIdentifier"] = printable(item->itemIdentifier().rawValue());
  out["parentItemIdentifier"] = printable(item->parentItemIdentifier().rawValue());
  out["filename"] = printable(item->filename());
  // Optional members are read only after respondsTo confirms them. A size, date or version that
  // the item supports but has no value for is left out as well.
  if (item->respondsTo(ItemMember::contentType)) {
    out["contentType"] = printable(item->contentType().identifier());
  }
  if (item->respondsTo(ItemMember::documentSize)) {
    if (auto size = item->documentSize()) out["documentSize"] = *size;
  }
  if (item->respondsTo(ItemMember::creationDate)) {
    if (auto date = item->creationDate())
      out["creationDate"] = finiteOrNull(secondsSince1970(*date));
  }
  if (item->respondsTo(ItemMember::contentModificationDate)) {
    if (auto date = item->contentModificationDate()) {
      out["contentModificationDate"] = finiteOrNull(secondsSince1970(*date));
    }
  }
  if (item->respondsTo(ItemMember::capabilities)) {
    out["capabilities"] = item->capabilities().rawValue;
  }
  if (item->respondsTo(ItemMember::fileSystemFlags)) {
    out["fileSystemFlags"] = item->fileSystemFlags().rawValue;
  }
  if (item->respondsTo(ItemMember::itemVersion)) {
    if (auto version = item->itemVersion()) {
      // Versions are arbitrary bytes: hex keeps each one distinct, where printable would replace
      // ill-formed ones.
      out["itemVersion"] = {{"contentVersion", hexBytes(version->contentVersion)},
                            {"metadataVersion", hexBytes(version->metadataVersion)}};
    }
  }
  return out;
}

json::value errorJSON(const std::optional<NSError>& error) {
  if (!error) return nullptr;
  json::object userInfo;
  for (const auto& [key, value] : error->userInfo) userInfo[key] = printable(value);
  return {{"domain", printable(error->domain)}, {"code", error->code}, {"userInfo", userInfo}};
}

json::value progressJSON(const NSProgress& progress) {
  json::object out{{"totalUnitCount", progress.totalUnitCount()},
                   {"completedUnitCount", progress.completedUnitCount()}};
  // Both file counts are present even when unset, as null, unlike the throughput and the time
  // remaining below.
  out["fileTotalCount"] =
      progress.fileTotalCount() ? json::value(*progress.fileTotalCount()) : nullptr;
  out["fileCompletedCount"] =
      progress.fileCompletedCount() ? json::value(*progress.fileCompletedCount()) : nullptr;
  if (auto throughput = progress.throughput()) out["throughput"] = *throughput;
  if (auto remaining = progress.estimatedTimeRemaining())
    out["estimatedTimeRemaining"] = finiteOrNull(*remaining);
  out["cancelled"] = progress.isCancelled();
  return out;
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index. The byte 0xAB gives digits
  // 10 and 11, "ab".
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

namespace {

std::mutex outputMutex;
std::FILE* output = nullptr;  // guarded by outputMutex; null means standard output

}  // namespace

void printLine(const json::value& line) {
  std::string text = writeJSON(line);
  text.push_back('\n');
  // The text is complete before the lock is taken, so other threads wait only for the write and
  // the flush.
  std::lock_guard lock(outputMutex);
  std::FILE* to = output ? output : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void printItemsLine(std::string_view key, const std::vector<ItemPointer>& items) {
  constexpr std::size_t kChunk = 1 << 16;
  std::string text = "{" + json::serialize(json::string(key)) + ":[";
  // Held for the whole listing, since its line goes out in several writes. The items' getters run
  // under it, so they must not print a line themselves: the mutex is not recursive.
  std::lock_guard lock(outputMutex);
  std::FILE* to = output ? output : stdout;
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index) text.push_back(',');
    text += writeJSON(itemJSON(items[index]));
    // Checked after a whole item, so a chunk can exceed 64 KiB by part of one item. The comma
    // depends on the index, not on the text, and so survives the clearing.
    if (text.size() >= kChunk) {
      std::fwrite(text.data(), 1, text.size(), to);
      text.clear();
    }
  }
  text += "]}\n";
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Null goes back to standard output. The file is never closed here, so it must stay open while it
// is set.
void setOutput(std::FILE* file) {
  std::lock_guard lock(outputMutex);
  output = file;
}

}  // namespace NorvaneFiles::console
