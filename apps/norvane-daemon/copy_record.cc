/*
 * Keeps a copy's complete length as decimal text in an extended attribute: the writer syncs the
 * data before setting it, and the reader takes a failed read or malformed text as no record.
 */
#include "copy_record.h"

#include <sys/xattr.h>
#include <cerrno>
#include <charconv>
#include <string>

namespace NorvaneDaemon {

std::optional<std::int64_t> recordedLength(int file) {
  // Room for the 19 digits of the largest length; a longer value makes the read fail with ERANGE,
  // so it counts as no record.
  char text[24];
  ssize_t size;
  do {
    size = ::fgetxattr(file, kCompleteAttribute, text, sizeof text);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return std::nullopt;
  std::int64_t length = 0;
  auto [end, failure] = std::from_chars(text, text + size, length);
  // Only what recordLength writes: no sign, no leading zero, nothing after the digits.
  if (failure != std::errc() || end != text + size || length <= 0 || text[0] == '0') {
    return std::nullopt;
  }
  return length;
}

bool recordLength(int file, std::int64_t length, NorvaneFiles::FileSync& sync) {
  if (sync.syncData(file) != 0) return false;
  const std::string text = std::to_string(length);
  return ::fsetxattr(file, kCompleteAttribute, text.data(), text.size(), 0) == 0;
}

}  // namespace NorvaneDaemon
