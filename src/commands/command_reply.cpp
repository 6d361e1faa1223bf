/*
 * Turns a command's result into one reply, writing the value out once as a trial so that a failure
 * rejects the call before resolve() is reached.
 */
#include "commands/command_reply.h"

namespace pairwick {

void answer_call(CallReply& reply, tessil::ErrorOr<tessil::Json> result) {
    if (result.is_error()) {
        reply.reject(result.release_error().release_text());
        return;
    }
    tessil::Json value = result.release_value();
    try {
        (void)value.dump();
    } catch (const tessil::Json::exception& error) {
        reply.reject(error.what());
        return;
    }
    reply.resolve(std::move(value));
}

} // namespace pairwick
