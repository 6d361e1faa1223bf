#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick::ipc {

// One call read from an input line: {"cmd": NAME, "args": {...}, "id": …}; "args" and "id"
// may be left out ("args" then is {}, "id" the line's number).
struct HarnessCall {
    tessil::Json id;
    std::string command;
    tessil::Json args;
};

// Parses one input line. `line_number` counts the non-blank lines from 1. A line that is nested
// deeper than 128 levels, is not JSON the reader accepts, is not an object, has an unknown member
// or a member of the wrong kind is refused with a text that says so.
tessil::ErrorOr<HarnessCall> parse_harness_line(std::string_view line, uint64_t line_number);

} // namespace pairwick::ipc
