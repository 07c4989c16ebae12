// norvane-files changes ANCHOR | changes --anchor-hex HEX: one change enumeration from a sync
// anchor given as text or as the hex of its bytes, printed as {"didUpdateItems": [...]},
// {"didDeleteItemsWithIdentifiers": [...]} when there are deletions, then
// {"finishEnumeratingChangesUpToSyncAnchor": {...}}; or {"finishEnumeratingWithError": ERROR}.
#include <optional>

#include "command.h"
#include "enumeration_printing.h"

namespace NorvaneFiles::console {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that an even number of hex digits spell, or nothing.
std::optional<std::string> bytesFromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

void addChangesCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand(
      "changes", "Enumerate the changes since a sync anchor as the service would");
  auto anchor = std::make_shared<std::string>();
  auto* text = command->add_option("ANCHOR", *anchor, "the sync anchor, as text");
  auto* hex =
      command->add_option("--anchor-hex", *anchor, "the sync anchor, as the hex of its bytes")
          ->check(CLI::Validator(
              [](std::string& value) {
                return bytesFromHex(value) ? std::string() : "not an even run of hex digits";
              },
              "HEX"));
  text->excludes(hex);
  command->callback([&selected, anchor, hex] {
    if (hex->count() > 0) *anchor = *bytesFromHex(*anchor);
    selected = [anchor](Extension& extension) {
      // Any container would do: the change set is the whole tree's.
      auto enumerator = extension.enumeratorForContainerItemIdentifier(
          NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
      auto observer = std::make_shared<PrintingObserver>();
      enumerator->enumerateChangesForObserver(observer, NSFileProviderSyncAnchor{*anchor});
      return observer->status();
    };
  });
  command->require_option(1);
}

}  // namespace NorvaneFiles::console
