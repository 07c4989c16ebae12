// norvane-files modify ID --parent ID --name NAME [--type UTI] [--size N]: a change to the item
// ID, which afterwards has the place, name, type and size that the options give.
#include "command.h"
#include "item_template.h"
#include "items/item_traits.h"
#include "write_completion.h"

namespace NorvaneFiles::console {

void addModifyCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("modify", "Change an item as the user would in the tree");
  auto id = std::make_shared<std::string>();
  command->add_option("ID", *id, "the item identifier")->required();
  auto options = std::make_shared<TemplateOptions>();
  addTemplateOptions(*command, *options);
  command->callback([&selected, id, options] {
    selected = [id, options](Extension& extension) {
      TemplateItem item(NSFileProviderItemIdentifier(*id), *options);
      std::promise<int> done;
      extension.modifyItem(item, *firstVersion(),
                           ItemFields::filename | ItemFields::parentItemIdentifier, std::nullopt,
                           NSFileProviderModifyItemOptions{}, NSFileProviderRequest{},
                           printingWriteCompletion(done));
      return done.get_future().get();
    };
  });
}

}  // namespace NorvaneFiles::console
