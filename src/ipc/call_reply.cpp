#include "ipc/call_reply.h"

#include <utility>

namespace pairwick {

OnceReply::OnceReply(Deliver deliver) : m_deliver(std::move(deliver)) {}

OnceReply::~OnceReply() {
    answer(CallAnswer(std::in_place_index<1>, kUnansweredCallText));
}

void OnceReply::resolve(ReplyValue value) {
    // Later answers are dropped: nothing is written for them.
    if (m_answered.load())
        return;
    auto text = std::move(value).into_text();
    if (text.is_error())
        answer(CallAnswer(std::in_place_index<1>, text.release_error().release_text()));
    else
        answer(CallAnswer(JsonText{text.release_value()}));
}

void OnceReply::reject(std::string error) {
    answer(CallAnswer(std::in_place_index<1>, std::move(error)));
}

void OnceReply::answer(CallAnswer answer) {
    if (m_answered.exchange(true))
        return;
    // Only the first answerer reaches here; what `deliver` holds (engine objects, pending
    // counts) is let go as soon as the answer is out.
    auto deliver = std::exchange(m_deliver, nullptr);
    if (deliver)
        deliver(std::move(answer));
}

} // namespace pairwick
