// What `norvane-files status` shows of a mount: its status attribute, one JSON object, as lines
// of text for a person. Pure: the text and the current time in, the lines out.
//
// The object: {"cache": {"used", "max", "minFree"}, "items": {"materialized", "partial",
// "pinned"}, "pinnedBytesMissing", "daemon": "reachable" or "unreachable", "anchor": TEXT or null,
// "lastPoll": UNIX SECONDS (0 when never), "downloads": [{"path", "id", "done", "total",
// "bytesPerSecond"}]}. Members it does not know are ignored; a member that is missing, or of
// another type, shows as unknown (or is left out of its line). Text from the object is shown with
// its control characters escaped, so that no name can move the cursor or forge a line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace NorvaneFiles::console {

// The status text is not JSON, or not an object; what() says which, and why.
class StatusTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The status attribute's text as an object. Throws StatusTextError.
json::object parseStatus(std::string_view text);

// The lines of the view (without line feeds), `nowSeconds` being the current Unix time:
//   Cache: 12.3 MB of 16.0 MB (minimum free 5.0 GB)
//   Items: 4 materialized, 1 partial, 2 pinned
//   Pinned, still to download: 3.5 MB
//   Daemon: reachable
//   Anchor: 1842
//   Last poll: 3 s ago
//   Downloads:
//     docs/report.pdf  [#####---------------]  25%  1.0 MB of 4.0 MB  1.5 MB/s  2 s left
// and "No downloads." in place of the last two when there are none.
std::vector<std::string> statusViewLines(const json::object& status, double nowSeconds);

// "3 s ago", "4 min ago", "2 h ago", "6 d ago" for a time `seconds` in the past; a time ahead of
// now (a clock set back) shows as "0 s ago".
std::string agoText(double seconds);

}  // namespace NorvaneFiles::console
