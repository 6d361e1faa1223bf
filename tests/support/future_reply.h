#pragma once

#include <future>
#include <memory>

#include "ipc/call_reply.h"

namespace pairwick::testing {

// The reply to hand with a call a test sends, and its one answer as {"ok": value} or
// {"err": text}.
struct FutureReply {
    std::shared_ptr<CallReply> reply;
    std::future<tessil::Json> answer;
};

FutureReply future_reply();

} // namespace pairwick::testing
