// norvane-files item ID: one item lookup, printed as
// {"completion": {"item": ITEM or null, "error": ERROR or null}}.
#include <future>

#include "command.h"
#include "printing.h"

namespace NorvaneFiles::console {

void addItemCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("item", "Look an item up as the service would");
  auto id = std::make_shared<std::string>();
  command->add_option("ID", *id, "the item identifier")->required();
  command->callback([&selected, id] {
    selected = [id](Extension& extension) {
      // Shared with the handler: the queue thread may still be inside set_value when this
      // thread has its result.
      auto done = std::make_shared<std::promise<int>>();
      auto status = done->get_future();
      extension.itemForIdentifier(
          NSFileProviderItemIdentifier(*id), NSFileProviderRequest{},
          [done](ItemPointer item, std::optional<NSError> error) {
            printLine({{"completion", {{"item", itemJSON(item)}, {"error", errorJSON(error)}}}});
            done->set_value(error ? 1 : 0);
          });
      return status.get();
    };
  });
}

}  // namespace NorvaneFiles::console
