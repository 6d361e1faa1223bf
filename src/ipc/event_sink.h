#pragma once

#include <string_view>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// Where native code emits events to the front end. The window shell and the headless command
// harness each provide one; emitting is allowed from any thread.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual tessil::ErrorOr<void> emit(std::string_view event, const tessil::Json& payload) = 0;
};

} // namespace pairwick
