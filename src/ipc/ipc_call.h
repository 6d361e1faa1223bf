#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ipc/reply_value.h"
#include "tessil/json.h"

namespace pairwick {

// The once-only answer of one IPC call: the first resolve or reject takes effect, later ones
// are ignored. A resolved value that cannot be written as JSON text answers the writer's error
// text instead. May be answered from any thread.
class CallReply {
  public:
    virtual ~CallReply() = default;
    virtual void resolve(ReplyValue value) = 0;
    virtual void reject(std::string error) = 0;
};

// One call as the window shell (or the headless harness) hands it to the router: untrusted
// until the router's argument readers have checked it.
struct CommandCall {
    std::string command;
    // JSON arguments, or a raw bytes payload.
    std::variant<tessil::Json, std::vector<uint8_t>> payload;
    std::string window_label;
    std::shared_ptr<CallReply> reply;
};

} // namespace pairwick
