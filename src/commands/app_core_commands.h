#pragma once

#include "commands/command_task.h"

namespace pairwick {

// The application core's commands as the router runs them.

// `state`, `message`: the front-end log; always null.
tessil::Task<tessil::ErrorOr<tessil::Json>> frontend_log_task(const CommandCall&, CommandHost&);
// No arguments: the newest version from the update endpoint.
tessil::Task<tessil::ErrorOr<tessil::Json>> latest_version_task(const CommandCall&, CommandHost&);
// No arguments (members sent are ignored): the probe's value from the environment.
tessil::Task<tessil::ErrorOr<tessil::Json>> probe_task(const CommandCall&, CommandHost&);

} // namespace pairwick
