#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <variant>

#include "ipc/ipc_call.h"

namespace pairwick {

// The JSON text of a value a call answered with, written once.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

// What one call answered: its value's JSON text, or its error text.
using CallAnswer = std::variant<JsonText, std::string>;

// The error a call answers with when its reply goes before anyone answered it.
inline constexpr char kUnansweredCallText[] = "the command ended without an answer";

// The once-guard every deliverer of calls shares (window, harness, tests): the first resolve
// or reject goes to `deliver`, later ones are dropped, and a reply that goes unanswered
// delivers kUnansweredCallText. A resolved value is written to its JSON text here, once, on the
// answering thread; one that cannot be written is delivered as the writer's error text. May be
// answered from any thread; `deliver` runs on the thread that answered first, exactly once.
class OnceReply final : public CallReply {
  public:
    using Deliver = std::function<void(CallAnswer)>;

    explicit OnceReply(Deliver deliver);
    ~OnceReply() override;
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    void resolve(ReplyValue value) override;
    void reject(std::string error) override;

  private:
    void answer(CallAnswer answer);

    std::atomic<bool> m_answered{false};
    Deliver m_deliver;
};

} // namespace pairwick
