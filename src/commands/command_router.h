#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "commands/command_body.h"
#include "commands/command_host.h"
#include "ipc/ipc_call.h"

namespace pairwick {

// One command the page may call: its exact name and its body (see CommandBody).
struct Command {
    std::string_view name;
    CommandBody body;
};

// Every command, in the order of the command list.
extern const std::span<const Command> kCommands;

// The command of that exact name (bytes compared, case-sensitive), or none.
const Command* find_command(std::string_view name);

// The one entry of every IPC call, from the window and from the headless harness alike. For
// one of the program's commands (exact, case-sensitive name) it takes the call and returns
// true: a synchronous command is answered before it returns, any other runs as its own task on
// the shared runtime, detached, and answers when it ends. For any other name it returns false
// and leaves the call unanswered; the caller refuses it with "Command {} not found".
bool ipc_command_router(CommandCall&& call, std::shared_ptr<CommandHost> host);

} // namespace pairwick
