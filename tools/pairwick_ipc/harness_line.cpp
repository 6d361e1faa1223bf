#include "pairwick_ipc/harness_line.h"

#include <algorithm>

#include <fmt/format.h>

namespace pairwick::ipc {

namespace {

// The deepest nesting a line may have, the outer object included: copying, dumping and comparing
// a JSON value recurse once per level, so a deeper line could overflow the stack.
constexpr size_t kMaxNesting = 128;

// The deepest nesting of arrays and objects in `line`, counted outside strings, without
// recursing. For a JSON line it is the depth the parser would build; any other line is off only
// where the parser refuses it anyway, and the parser itself does not recurse.
size_t nesting_of(std::string_view line) {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

tessil::ErrorOr<HarnessCall> parse_harness_line(std::string_view line, uint64_t line_number) {
    if (nesting_of(line) > kMaxNesting)
        return tessil::Error::formatted("malformed line {}: nested deeper than {} levels",
                                        line_number, kMaxNesting);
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
