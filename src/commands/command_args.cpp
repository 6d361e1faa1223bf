#include "commands/command_args.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

// The shortest decimal digits that read back as `value`, written without an exponent and always
// with a decimal point ("1.0", "0.0000001", "1e300" as all its digits).
std::string positional_float(double value) {
    std::string text = fmt::format("{}", value);
    if (!std::isfinite(value))
        return text;
    auto e = text.find_first_of("eE");
    if (e != std::string::npos) {
        int exponent = 0;
        std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0),
                        text.data() + text.size(), exponent);
        std::string mantissa = text.substr(0, e);
        bool negative = !mantissa.empty() && mantissa[0] == '-';
        if (negative)
            mantissa.erase(0, 1);
        std::string digits;
        int point = 0; // digits before the decimal point in `mantissa`
        auto dot = mantissa.find('.');
        if (dot == std::string::npos) {
            digits = mantissa;
            point = static_cast<int>(mantissa.size());
        } else {
            digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
            point = static_cast<int>(dot);
        }
        point += exponent;
        std::string out;
        if (point <= 0)
            out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        else if (point >= static_cast<int>(digits.size()))
            out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
        else
            out = digits.substr(0, static_cast<size_t>(point)) + "." +
                  digits.substr(static_cast<size_t>(point));
        text = (negative ? "-" : "") + out;
    }
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

// The text between the quotes of a string description: quotes, backslashes and control
// characters escaped, everything else as received.
std::string escaped_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

} // namespace

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", positional_float(value.get<double>()));
    case Json::value_t::string:
        return fmt::format("string \"{}\"", escaped_text(value.get<std::string>()));
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        return "discarded value";
    }
    return "unknown value";
}

std::string state_not_managed_text(std::string_view command) {
    return fmt::format("state not managed for field `state` on command `{}`. You must call "
                       "`.manage()` before using this command",
                       command);
}

namespace detail {

ErrorOr<const Json*> find_arg(const CommandCall& call, std::string_view key, Presence presence) {
    if (std::holds_alternative<std::vector<uint8_t>>(call.payload))
        return invalid_arg(call, key,
                           Error::formatted("command {} expected a value for key {} but the IPC "
                                            "call used a bytes payload",
                                            call.command, key));
    const Json& payload = std::get<Json>(call.payload);
    const Json* member = nullptr;
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end())
            member = &*it;
    }
    if (presence == Presence::Optional) {
        if (member && member->is_null())
            return nullptr;
        return member;
    }
    if (!member)
        return invalid_arg(
            call, key, Error::formatted("command {} missing required key {}", call.command, key));
    return member;
}

Error invalid_arg(const CommandCall& call, std::string_view key, Error inner) {
    return Error::formatted("invalid args `{}` for command `{}`: {}", key, call.command,
                            inner.text());
}

ErrorOr<std::string> to_arg(const Json& value, std::type_identity<std::string>) {
    if (!value.is_string())
        return Error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

ErrorOr<bool> to_arg(const Json& value, std::type_identity<bool>) {
    if (!value.is_boolean())
        return Error(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

ErrorOr<double> to_arg(const Json& value, std::type_identity<double>) {
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<uint64_t>());
    if (value.is_number_integer())
        return static_cast<double>(value.get<int64_t>());
    if (value.is_number_float())
        return value.get<double>();
    return Error(invalid_type(value, "f64"));
}

ErrorOr<uint64_t> to_arg(const Json& value, std::type_identity<uint64_t>) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<int64_t>() < 0)
            return Error(invalid_value(value, "usize"));
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    return Error(invalid_type(value, "usize"));
}

ErrorOr<int32_t> to_arg(const Json& value, std::type_identity<int32_t>) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return Error(invalid_value(value, "i32"));
        return static_cast<int32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return Error(invalid_value(value, "i32"));
        return static_cast<int32_t>(v);
    }
    return Error(invalid_type(value, "i32"));
}

Error not_a_sequence(const Json& value) {
    return Error(invalid_type(value, "a sequence"));
}

} // namespace detail

} // namespace pairwick
