#include "pairwick_ipc/harness_line.h"

#include <fmt/format.h>

namespace pairwick::ipc {

tessil::ErrorOr<HarnessCall> parse_harness_line(std::string_view line, uint64_t line_number) {
    tessil::Json value;
    try {
        value = tessil::Json::parse(line);
    } catch (const tessil::Json::parse_error& error) {
        return tessil::Error::formatted("malformed line {}: not JSON ({})", line_number,
                                        error.what());
    } catch (const tessil::Json::exception& error) {
        // Valid JSON text the reader still refuses, such as a number beyond a double (1e400).
        return tessil::Error::formatted("malformed line {}: not readable JSON ({})", line_number,
                                        error.what());
    }
    if (!value.is_object())
        return tessil::Error::formatted("malformed line {}: not a JSON object", line_number);
    HarnessCall call{.id = line_number, .command = {}, .args = tessil::Json::object()};
    bool has_command = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key == "cmd") {
            if (!it->is_string())
                return tessil::Error::formatted("malformed line {}: \"cmd\" is not a string",
                                                line_number);
            call.command = it->get<std::string>();
            has_command = true;
        } else if (key == "args") {
            call.args = *it;
        } else if (key == "id") {
            if (!it->is_number() && !it->is_string())
                return tessil::Error::formatted(
                    "malformed line {}: \"id\" is neither a number nor a string", line_number);
            call.id = *it;
        } else {
            return tessil::Error::formatted(
                "malformed line {}: unknown field \"{}\" (a call has \"cmd\", \"args\" and \"id\")",
                line_number, key);
        }
    }
    if (!has_command)
        return tessil::Error::formatted("malformed line {}: no \"cmd\"", line_number);
    return call;
}

} // namespace pairwick::ipc
