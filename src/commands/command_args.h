#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc_call.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// Argument readers of the IPC commands. Each reads the member `key` of the call's payload for the
// command the call names and gives the typed value or the full error text the page receives:
// "invalid args `{key}` for command `{command}`: {inner}". Optional readers treat a missing
// member, a null member and a payload that is not an object as absent.

tessil::ErrorOr<std::string> read_string_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<std::string>> read_opt_string_arg(const CommandCall& call,
                                                                std::string_view key);
tessil::ErrorOr<bool> read_bool_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<bool>> read_opt_bool_arg(const CommandCall& call,
                                                       std::string_view key);
tessil::ErrorOr<double> read_f64_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<double>> read_opt_f64_arg(const CommandCall& call,
                                                        std::string_view key);
tessil::ErrorOr<uint64_t> read_count_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<uint64_t>> read_opt_count_arg(const CommandCall& call,
                                                            std::string_view key);
tessil::ErrorOr<int32_t> read_i32_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<int32_t>> read_opt_i32_arg(const CommandCall& call,
                                                         std::string_view key);
tessil::ErrorOr<std::vector<std::string>> read_string_list_arg(const CommandCall& call,
                                                               std::string_view key);
tessil::ErrorOr<std::optional<std::vector<std::string>>>
read_opt_string_list_arg(const CommandCall& call, std::string_view key);
tessil::ErrorOr<std::optional<std::vector<double>>> read_opt_f64_list_arg(const CommandCall& call,
                                                                          std::string_view key);
tessil::ErrorOr<std::optional<std::vector<bool>>> read_opt_bool_list_arg(const CommandCall& call,
                                                                         std::string_view key);

// How a received value is named in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const tessil::Json& value);

// The refusal of a command that reads the application state before it is registered.
std::string state_not_managed_text(std::string_view command);

} // namespace pairwick
