#pragma once

#include "commands/command_host.h"
#include "ipc/ipc_call.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// The body of a command that runs as its own task: reads its arguments from the call and
// gives the reply value or the error text. The call and the host outlive the body.
using CommandTaskBody = tessil::Task<tessil::ErrorOr<tessil::Json>> (*)(const CommandCall& call,
                                                                        CommandHost& host);
using CommandSyncBody = tessil::ErrorOr<tessil::Json> (*)(const CommandCall& call,
                                                          CommandHost& host);

} // namespace pairwick
