// norvane-files anchor: asks for the current sync anchor, printed as
// {"completion": {"anchor": TEXT or null}} ({"anchorHex": HEX} for bytes that are not UTF-8).
// No anchor is no error: the service receives none either way.
#include "command.h"
#include "enumeration_printing.h"
#include "printing.h"

namespace NorvaneFiles::console {

void addAnchorCommand(CLI::App& app, Command& selected) {
  auto* command =
      app.add_subcommand("anchor", "Ask for the current sync anchor as the service would");
  command->callback([&selected] {
    selected = [](Extension& extension) {
      auto enumerator = extension.enumeratorForContainerItemIdentifier(
          NSFileProviderRootContainerItemIdentifier, NSFileProviderRequest{});
      enumerator->currentSyncAnchorWithCompletionHandler(
          [](std::optional<NSFileProviderSyncAnchor> anchor) {
            printLine({{"completion", anchorJSON(anchor)}});
          });
      return 0;
    };
  });
}

}  // namespace NorvaneFiles::console
