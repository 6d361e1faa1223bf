/*
 * Ties a one-shot reply to a future through a promise, so that a test can wait for the outcome of
 * a call.
 */
#include "support/future_reply.h"

namespace pairwick::testing {

FutureReply future_reply() {
    auto promise = std::make_shared<std::promise<tessil::Json>>();
    auto answer = promise->get_future();
    // The captured pointer keeps the promise alive after this function has returned.
    auto reply = std::make_shared<OnceReply>([promise](CallAnswer answer) {
        if (auto* value = std::get_if<JsonText>(&answer))
            promise->set_value(tessil::Json{{"ok", tessil::Json::parse(value->text)}});
        else
            promise->set_value(tessil::Json{{"err", std::move(std::get<std::string>(answer))}});
    });
    return {std::move(reply), std::move(answer)};
}

} // namespace pairwick::testing
