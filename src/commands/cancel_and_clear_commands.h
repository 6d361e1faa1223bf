#pragma once

#include "commands/command_task.h"

namespace pairwick {

// `cancel_scan`: raises the scan-cancel flag (sequentially consistent) and answers null at once;
// the scan notices it at its next check.
tessil::Task<tessil::ErrorOr<tessil::Json>> cancel_scan_command(const CommandCall& call,
                                                                CommandHost& host);

// `clear_cache`: deletes every catalogue row ("DB lock poisoned" or SQLite's text on failure);
// schema, file size, the last scan in memory, caches and journal stay as they are.
tessil::Task<tessil::ErrorOr<tessil::Json>> clear_cache_command(const CommandCall& call,
                                                                CommandHost& host);

} // namespace pairwick
