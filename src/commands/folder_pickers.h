#pragma once

#include "commands/command_task.h"

namespace pairwick {

// `select_folder`: the native picker for one folder, run on the blocking pool; the chosen
// folder's path, or null when cancelled.
tessil::Task<tessil::ErrorOr<tessil::Json>> select_folder_command(const CommandCall& call,
                                                                  CommandHost& host);

// `select_folders`: the picker for several folders; their paths in the picker's order, [] when
// cancelled.
tessil::Task<tessil::ErrorOr<tessil::Json>> select_folders_command(const CommandCall& call,
                                                                   CommandHost& host);

} // namespace pairwick
