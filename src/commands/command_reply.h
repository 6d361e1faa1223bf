#pragma once

#include "ipc/ipc_call.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// Answers the call once with the command's result: the value, or the error text. A value that
// cannot be written as JSON text (a string that is not UTF-8) answers the writer's error text.
void answer_call(CallReply& reply, tessil::ErrorOr<tessil::Json> result);

} // namespace pairwick
