// norvane-files list CONTAINER [--page TEXT]: one item enumeration of a container, printed as
// {"didEnumerateItems": [...]} then {"finishEnumeratingUpToPage": null}, or
// {"finishEnumeratingWithError": ERROR}.
#include "command.h"
#include "enumeration_printing.h"

namespace NorvaneFiles::console {

// The container and page strings are held through shared pointers because parsing fills them and
// the chosen command reads them after this function has returned. Each lambda copies the pointers,
// so the strings live as long as it does.
void addListCommand(CLI::App& app, Command& selected) {
  auto* command = app.add_subcommand("list", "List a container as the service would");
  auto container = std::make_shared<std::string>();
  auto page = std::make_shared<std::string>();
  command->add_option("CONTAINER", *container, "the container's item identifier")->required();
  command->add_option("--page", *page,
                      "the page to start at (its bytes; the enumerator ignores it)");
  command->callback([&selected, container, page] {
    selected = [container, page](Extension& extension) {
      auto enumerator = extension.enumeratorForContainerItemIdentifier(
          NSFileProviderItemIdentifier(*container), NSFileProviderRequest{});
      auto observer = std::make_shared<PrintingObserver>();
      enumerator->enumerateItemsForObserver(observer, NSFileProviderPage{*page});
      // Nothing waits here, unlike in the item command: the status reflects only what the observer
      // received before the enumerating call returned.
      return observer->status();
    };
  });
}

}  // namespace NorvaneFiles::console
