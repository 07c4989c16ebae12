// The record of the bytes of one item that its data file holds, kept beside the data file. It is
// written to a temporary file that is synced and then renamed over the old record, so that a
// crash at any moment leaves either the old record or the new one; and it is written only after
// the bytes it names were synced, so that it never names bytes that are not on the disk.
//
// On the disk it is one JSON object: {"id": IDENTIFIER, "size": N, "ranges": [[START, END], ...]}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mount/byte_ranges.h"

namespace NorvaneFiles::mount {

struct RangeRecord {
  std::string identifier;
  std::int64_t size = 0;  // the item's size when its bytes were fetched
  ByteRanges present;

  friend bool operator==(const RangeRecord&, const RangeRecord&) = default;
};

std::string encodeRecord(const RangeRecord& record);
// Nothing when `text` is not a record: not JSON, a member missing or of the wrong type, a range
// that is empty, out of order or past the size.
std::optional<RangeRecord> decodeRecord(std::string_view text);

// Writes `bytes` to the file `name` of the open folder `folder` as described above (NAME.tmp,
// fsync, rename), following no link: a NAME.tmp found there is removed first, and the new one
// made with O_EXCL, so that the bytes go to a new file of ours and nowhere else. Throws
// std::system_error; the old file is then left as it was.
void replaceFileContents(int folder, const std::string& name, std::string_view bytes);

}  // namespace NorvaneFiles::mount
