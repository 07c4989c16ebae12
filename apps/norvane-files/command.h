// The console's commands. Each command file adds its subcommand to the command line and, when
// that subcommand is chosen, sets `selected` to the action that runs it against the extension.
// An action returns the exit status: 0 when the service received no error, 1 when it did.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "extension/extension.h"

namespace NorvaneFiles::console {

using Command = std::function<int(Extension& extension)>;

void addItemCommand(CLI::App& app, Command& selected);
void addCreateCommand(CLI::App& app, Command& selected);
void addModifyCommand(CLI::App& app, Command& selected);
void addDeleteCommand(CLI::App& app, Command& selected);
void addFetchCommand(CLI::App& app, Command& selected);
void addListCommand(CLI::App& app, Command& selected);
void addChangesCommand(CLI::App& app, Command& selected);
void addAnchorCommand(CLI::App& app, Command& selected);
void addMountCommand(CLI::App& app, Command& selected);
void addPinCommand(CLI::App& app, Command& selected);
void addUnpinCommand(CLI::App& app, Command& selected);
void addEvictCommand(CLI::App& app, Command& selected);
void addStatusCommand(CLI::App& app, Command& selected);

}  // namespace NorvaneFiles::console
