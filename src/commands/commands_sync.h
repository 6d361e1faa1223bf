#pragma once

#include "commands/command_host.h"
#include "ipc/ipc_call.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// The commands answered at once on the thread that delivers the call (the window's event-loop
// thread). Each reads its arguments and gives the reply value or the error text.

// `state`, `path`: the scope guard, then "NO_FILE" when the path cannot be queried, then the
// file manager's reveal (not awaited).
tessil::ErrorOr<tessil::Json> show_in_folder_command(const CommandCall& call, CommandHost& host);

// `paths`: each entry resolved to its canonical path when that works and is UTF-8, else as sent.
tessil::ErrorOr<tessil::Json> canonical_paths_command(const CommandCall& call, CommandHost& host);

// `state`: the media server's base URL, empty when it did not start.
tessil::ErrorOr<tessil::Json> get_hls_base_url_command(const CommandCall& call, CommandHost& host);

} // namespace pairwick
