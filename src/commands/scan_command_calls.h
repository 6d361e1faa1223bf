#pragma once

#include "commands/command_task.h"

namespace pairwick {

// The scan commands as the router runs them: their arguments read, then the bodies of
// scan_commands.h.

// `state`, `pathA`, `pathB`, `extraPaths`, `refPaths`, the five kind flags, `threshold`.
tessil::Task<tessil::ErrorOr<tessil::Json>> start_scan_call(const CommandCall&, CommandHost&);
// `state`, `threshold`.
tessil::Task<tessil::ErrorOr<tessil::Json>> recluster_call(const CommandCall&, CommandHost&);

} // namespace pairwick
