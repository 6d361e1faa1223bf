#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessil/json.h"

namespace pairwick {

// One numeric probe command: its environment variable, its default and its upper bound.
struct ProbeNumber {
    std::string_view command;
    const char* variable;
    std::uint64_t default_value;
    std::optional<std::uint64_t> bound;
};

// The probe number rule: the value (null when the variable is absent) trimmed of Unicode
// White_Space, read as [+]digits that fit in 64 bits, else the default; capped at the bound.
std::uint64_t probe_number(const char* value, std::uint64_t default_value,
                           std::optional<std::uint64_t> bound);

// The scan-folder rule of `probe_scan_dir` for a value (null when absent): the value unchanged
// when every part split at '+', ':' and '|' exists, else the empty text.
std::string probe_scan_dir_value(const char* value);

// True for the eleven probe command names.
bool is_probe_command(std::string_view command);

// The answer of a probe command, read from the environment now; none for a name that is not a
// probe command. Never fails.
std::optional<tessil::Json> probe_command(std::string_view command);

} // namespace pairwick
