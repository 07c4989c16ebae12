// Sync anchors as the daemon writes them: "INSTANCE:POSITION", INSTANCE naming one run of the
// daemon (random hex, new at every start) and POSITION a place in its change journal (decimal,
// no sign, no leading zeros). Clients store anchors as opaque text and hand them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NorvaneDaemon {

struct Anchor {
  std::string instance;
  std::uint64_t position = 0;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

std::string formatAnchor(const Anchor& anchor);

// Nothing for text that is not an anchor in exactly the written form.
std::optional<Anchor> parseAnchor(std::string_view text);

}  // namespace NorvaneDaemon
