// norvane-files create --parent ID --name NAME [--type UTI] [--size N]: the creation of a new
// item from a template made of the options, printed as the service receives its completion.
#include "command.h"
#include "item_template.h"
#include "write_completion.h"

namespace NorvaneFiles::console {

void addCreateCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("create", "Create an item as the user would in the tree");
  auto options = std::make_shared<TemplateOptions>();
  addTemplateOptions(*command, *options);
  command->callback([&selected, options] {
    selected = [options](Extension& extension) {
      // A new item has no identifier yet that the extension would know.
      TemplateItem itemTemplate(NSFileProviderItemIdentifier(""), *options);
      std::promise<int> done;
      extension.createItemBasedOnTemplate(itemTemplate,
                                          ItemFields::filename | ItemFields::parentItemIdentifier,
                                          std::nullopt, NSFileProviderCreateItemOptions{},
                                          NSFileProviderRequest{}, printingWriteCompletion(done));
      return done.get_future().get();
    };
  });
}

}  // namespace NorvaneFiles::console
