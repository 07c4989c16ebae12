/*
 * Reads a descriptor in chunks until its end, giving all or nothing.
 */
#include "platform/bounded_read.h"

#include <unistd.h>
#include <cerrno>

namespace NorvaneFiles {

std::optional<std::string> readAtMost(int descriptor, std::size_t limit) {
  std::string contents;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return contents;
    // The size never passes the limit, so the subtraction cannot wrap: with limit 10 and 8 held, 3
    // more fail.
    if (static_cast<std::size_t>(got) > limit - contents.size()) return std::nullopt;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace NorvaneFiles
