#pragma once

#include <memory>

#include "commands/command_host.h"
#include "ipc/ipc_call.h"

namespace pairwick {

// The one entry of every IPC call, from the window and from the headless harness alike. For
// one of the program's commands (exact, case-sensitive name) it takes the call and returns
// true: a synchronous command is answered before it returns, any other runs as its own task on
// the shared runtime, detached, and answers when it ends. For any other name it returns false
// and leaves the call unanswered; the caller refuses it with "Command {} not found".
bool ipc_command_router(CommandCall&& call, std::shared_ptr<CommandHost> host);

} // namespace pairwick
