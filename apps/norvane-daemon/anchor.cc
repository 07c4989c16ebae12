/*
 * Turns anchors into text and back, reading strictly enough that whatever parses would be written
 * again as the same text.
 */
#include "anchor.h"

#include <charconv>

namespace NorvaneDaemon {

// The instance must be non-empty and hold no colon, since parseAnchor splits at the first one.
std::string formatAnchor(const Anchor& anchor) {
  return anchor.instance + ":" + std::to_string(anchor.position);
}

std::optional<Anchor> parseAnchor(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  Anchor anchor{std::string(text.substr(0, colon)), 0};
  // from_chars takes no sign for unsigned numbers, and refuses values past 64 bits.
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), anchor.position);
  // Refuses anything after the number: "a1:12x" stops at the x, "a1:2:3" at the second colon.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return anchor;
}

}  // namespace NorvaneDaemon
