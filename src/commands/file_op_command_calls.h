#pragma once

#include "commands/command_task.h"

namespace pairwick {

// The file-operation commands as the router runs them: their arguments read, then the bodies
// of file_op_commands.h.

// `state`, `files`: to the Trash.
tessil::Task<tessil::ErrorOr<tessil::Json>> delete_files_call(const CommandCall&, CommandHost&);
// `state`, `files`: deleted for good.
tessil::Task<tessil::ErrorOr<tessil::Json>> delete_files_permanent_call(const CommandCall&,
                                                                        CommandHost&);
// `state`, `files`, `destDir`.
tessil::Task<tessil::ErrorOr<tessil::Json>> move_files_call(const CommandCall&, CommandHost&);

} // namespace pairwick
