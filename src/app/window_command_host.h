#pragma once

#include <memory>

#include "commands/command_host.h"
#include "shell/application.h"

namespace pairwick {

// The command host of the window: the shell's managed state, its events and its pickers.
std::shared_ptr<CommandHost> make_window_command_host(AppHandle app);

} // namespace pairwick
