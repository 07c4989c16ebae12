/*
 * Converts range records to and from JSON text, and replaces a file's contents in one step.
 * decodeRecord() checks the order and bounds of the ranges as well as their types, so a damaged
 * record yields nothing instead of a partial result. replaceFileContents() knows nothing of the
 * format and takes any bytes.
 */
#include "mount/range_record.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

#include "platform/json.h"
#include "platform/unique_fd.h"

namespace NorvaneFiles::mount {

std::string encodeRecord(const RangeRecord& record) {
  json::array ranges;
  for (const ByteRange& range : record.present.ranges()) {
    // The end is exclusive: [0, 4096] names the first 4096 bytes.
    ranges.push_back(json::array{range.start, range.end});
  }
  return writeJSON(json::object{
      {"id", record.identifier}, {"size", record.size}, {"ranges", std::move(ranges)}});
}

std::optional<RangeRecord> decodeRecord(std::string_view text) {
  json::value value;
  try {
    value = parseJSON(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::object* object = value.if_object();
  if (!object) return std::nullopt;
  const json::string* identifier = asString(member(*object, "id"));
  std::optional<std::int64_t> size = asWholeNumber(member(*object, "size"));
  const json::array* ranges = asArray(member(*object, "ranges"));
  if (!identifier || !size || *size < 0 || !ranges) return std::nullopt;
  RangeRecord record{std::string(*identifier), *size, {}};
  std::int64_t previousEnd = 0;
  for (const json::value& element : *ranges) {
    const json::array* pair = element.if_array();
    if (!pair || pair->size() != 2) return std::nullopt;
    std::optional<std::int64_t> start = asWholeNumber(&(*pair)[0]);
    std::optional<std::int64_t> end = asWholeNumber(&(*pair)[1]);
    // Ranges may touch but not overlap. For size 100, [0, 40] then [40, 100] passes, while [0, 40]
    // then [30, 60] fails because 30 is below the previous end. Starting previousEnd at 0 also
    // refuses a negative start.
    if (!start || !end || *start < previousEnd || *end <= *start || *end > *size) {
      return std::nullopt;
    }
    record.present.insert({*start, *end});
    previousEnd = *end;
  }
  return record;
}

void replaceFileContents(int folder, const std::string& name, std::string_view bytes) {
  const std::string temporary = name + ".tmp";
  // Always throws, so the steps after a failed call are not reached.
  auto fail = [&](const char* what) {
    // Saved first, because unlinkat may overwrite errno.
    int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    throw std::system_error(error, std::generic_category(), what + temporary);
  };
  // Left by a run that ended while writing, or put there by someone else: either way not
  // trusted, so it goes, and the exclusive create makes a file that is ours alone.
  if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove ");
  UniqueFd file(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) fail("cannot create ");
  for (std::size_t done = 0; done < bytes.size();) {
    // A write may take only part: if 6 of 10 bytes go, the next pass writes the remaining 4 from
    // offset 6.
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write ");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) fail("cannot sync ");
  file.reset();
  // Both names are relative to the same folder, so the rename replaces the old file atomically.
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) fail("cannot rename ");
}

}  // namespace NorvaneFiles::mount
