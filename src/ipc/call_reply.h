#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <variant>

#include "ipc/ipc_call.h"

namespace pairwick {

// What one call answered: its value, or its error text.
using CallAnswer = std::variant<tessil::Json, std::string>;

// The error a call answers with when its reply goes before anyone answered it.
inline constexpr char kUnansweredCallText[] = "the command ended without an answer";

// The once-guard every deliverer of calls shares (window, harness, tests): the first resolve
// or reject goes to `deliver`, later ones are dropped, and a reply that goes unanswered
// delivers kUnansweredCallText. May be answered from any thread; `deliver` runs on the thread
// that answered first, exactly once.
class OnceReply final : public CallReply {
  public:
    using Deliver = std::function<void(CallAnswer)>;

    explicit OnceReply(Deliver deliver);
    ~OnceReply() override;
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    void resolve(tessil::Json value) override;
    void reject(std::string error) override;

  private:
    void answer(CallAnswer answer);

    std::atomic<bool> m_answered{false};
    Deliver m_deliver;
};

} // namespace pairwick
