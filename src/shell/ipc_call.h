#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tessil/json.h"

namespace pairwick {

// Answers one IPC call. Exactly one of resolve/reject takes effect; later answers are ignored.
// Implementations may be answered from any thread.
class IpcResponder {
public:
    virtual ~IpcResponder() = default;
    virtual void resolve(tessil::Json value) = 0;
    virtual void reject(std::string error) = 0;
};

// One call as it arrives from the page (or the headless harness): untrusted until the router's
// argument readers have checked it.
struct IpcCall {
    std::string command;
    // JSON arguments, or a raw bytes payload.
    std::variant<tessil::Json, std::vector<uint8_t>> payload;
    std::string window_label;
    std::shared_ptr<IpcResponder> responder;
};

} // namespace pairwick
