/*
 * Converts members of a call's JSON payload to typed C++ values and words the errors when that
 * fails. The header's read_arg first calls find_arg, then the to_arg overload for the wanted type,
 * and wraps a conversion error with invalid_arg. Errors from to_arg are therefore bare inner text,
 * while those from find_arg are already wrapped and must not be wrapped again.
 */
#include "commands/command_args.h"

#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "tessil/float_text.h"
#include "tessil/text.h"

namespace pairwick {

using tessil::Error;
using tessil::ErrorOr;
using tessil::Json;

namespace {

// The shortest digits that read back as the value, always with a decimal point and never an
// exponent ("1.0", "0.0000001", "1e300" as all its digits); JSON read from text has no
// non-finite numbers, but one made in memory is named as fmt writes it.
std::string plain_float(double value) {
    if (!std::isfinite(value))
        return fmt::format("{}", value);
    return tessil::float_text(value, tessil::kAlwaysPlain);
}

// For a value of the wrong JSON kind; invalid_value is for the right kind outside the range. For a
// uint64_t, true gives "invalid type: boolean `true`, expected usize" and -1 gives "invalid value:
// integer `-1`, expected usize".
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

} // namespace

// Unsigned and signed integers are read through their own types, since a number above the int64_t
// maximum would come out negative if read as signed. The switch has no default, so a compiler can
// warn about an unhandled kind.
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
        return fmt::format("floating point `{}`", plain_float(value.get<double>()));
    case Json::value_t::string:
        return fmt::format("string {}", tessil::quoted_text(value.get<std::string>()));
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

// The pointer leads into call.payload, so it is valid only while the call lives unchanged. A bytes
// payload is an error even for an optional key.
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
    // A required member that is null passes this check and is refused by to_arg instead, for
    // example with "invalid type: null, expected a string".
    if (!member)
        return invalid_arg(
            call, key, Error::formatted("command {} missing required key {}", call.command, key));
    return member;
}

// Only the inner error's text survives, inside a new error. For a missing key the command is named
// twice, by this wrapper and by the inner text.
Error invalid_arg(const CommandCall& call, std::string_view key, Error inner) {
    return Error::formatted("invalid args `{}` for command `{}`: {}", key, call.command,
                            inner.text());
}

// The std::type_identity argument carries no data; it selects the overload, as overloads cannot
// differ in return type alone. Nothing is coerced, so the number 5 is not accepted as a string.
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

// Integers are accepted too, so 1 works like 1.0. Beyond 2^53 they may be rounded:
// 9007199254740993 becomes 9007199254740992.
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
    // Unsigned must be tested first, because is_number_integer is also true for unsigned numbers.
    // A float is refused as a wrong type even when whole, such as 3.0.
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
        // The range is checked before narrowing: 2147483648 is refused here, whereas casting it
        // first would wrap to -2147483648.
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return Error(invalid_value(value, "i32"));
        return static_cast<int32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        // Held in 64 bits so that both limits compare exactly: -2147483648 is accepted and
        // -2147483649 refused.
        int64_t v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return Error(invalid_value(value, "i32"));
        return static_cast<int32_t>(v);
    }
    return Error(invalid_type(value, "i32"));
}

// Lets the vector template in the header use invalid_type, which is local to this file. It covers
// only a value that is not an array; a bad element is reported by its own to_arg, without its
// index.
Error not_a_sequence(const Json& value) {
    return Error(invalid_type(value, "a sequence"));
}

} // namespace detail

} // namespace pairwick
