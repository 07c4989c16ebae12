// norvane-files delete ID: the deletion of the item ID, printed as
// {"completion": {"error": ERROR or null}}.
#include "command.h"
#include "items/item_traits.h"
#include "write_completion.h"

namespace NorvaneFiles::console {

void addDeleteCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("delete", "Delete an item as the user would in the tree");
  auto id = std::make_shared<std::string>();
  command->add_option("ID", *id, "the item identifier")->required();
  command->callback([&selected, id] {
    selected = [id](Extension& extension) {
      std::promise<int> done;
      extension.deleteItemWithIdentifier(NSFileProviderItemIdentifier(*id), *firstVersion(),
                                         NSFileProviderDeleteItemOptions{}, NSFileProviderRequest{},
                                         printingDeleteCompletion(done));
      return done.get_future().get();
    };
  });
}

}  // namespace NorvaneFiles::console
