#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ipc/ipc_call.h"
#include "tessil/json.h"
#include "tessil/result.h"

namespace pairwick {

// One key of a command's argument struct and the member it fills.
template <typename Args, typename T> struct ArgKey {
    std::string_view key;
    T Args::*member;
};

// An argument struct lists its keys in the order they are read: `static constexpr std::tuple
// kKeys{ArgKey{"files", &MoveFilesArgs::files}, ...}`; a key may fill a member of a base.
// Members that are `std::optional` may be absent or null; members of other types must be
// present.
template <typename Args>
concept CommandArgs = requires {
    std::tuple_size<std::remove_cvref_t<decltype(Args::kKeys)>>{};
};

namespace detail {

enum class Presence { Required, Optional };

// The member `key` of the payload, nullptr for an absent optional one, or the wrapped error.
tessil::ErrorOr<const tessil::Json*> find_arg(const CommandCall& call, std::string_view key,
                                              Presence presence);
// "invalid args `{key}` for command `{command}`: {inner}".
tessil::Error invalid_arg(const CommandCall& call, std::string_view key, tessil::Error inner);

// Conversions of one member value; the error is the inner text, not yet wrapped.
tessil::ErrorOr<std::string> to_arg(const tessil::Json& value, std::type_identity<std::string>);
tessil::ErrorOr<bool> to_arg(const tessil::Json& value, std::type_identity<bool>);
tessil::ErrorOr<double> to_arg(const tessil::Json& value, std::type_identity<double>);
tessil::ErrorOr<uint64_t> to_arg(const tessil::Json& value, std::type_identity<uint64_t>);
tessil::ErrorOr<int32_t> to_arg(const tessil::Json& value, std::type_identity<int32_t>);
tessil::Error not_a_sequence(const tessil::Json& value);

template <typename T>
tessil::ErrorOr<std::vector<T>> to_arg(const tessil::Json& value,
                                       std::type_identity<std::vector<T>>) {
    if (!value.is_array())
        return not_a_sequence(value);
    std::vector<T> out;
    out.reserve(value.size());
    for (const tessil::Json& element : value)
        out.push_back(TRY(to_arg(element, std::type_identity<T>{})));
    return out;
}

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

} // namespace detail

// Reads the member `key` of the call's payload as a `T` and gives the value or the full error
// text the page receives: "invalid args `{key}` for command `{command}`: {inner}". An optional
// `T` takes a missing member, a null member and a payload that is not an object as absent.
template <typename T> tessil::ErrorOr<T> read_arg(const CommandCall& call, std::string_view key) {
    if constexpr (detail::IsOptional<T>::value) {
        using Value = typename T::value_type;
        const tessil::Json* member = TRY(detail::find_arg(call, key, detail::Presence::Optional));
        // Not `std::nullopt`: ErrorOr<optional<V>> would take it for its own empty slot.
        if (!member)
            return T();
        auto value = detail::to_arg(*member, std::type_identity<Value>{});
        if (value.is_error())
            return detail::invalid_arg(call, key, value.release_error());
        return T(value.release_value());
    } else {
        const tessil::Json* member = TRY(detail::find_arg(call, key, detail::Presence::Required));
        auto value = detail::to_arg(*member, std::type_identity<T>{});
        if (value.is_error())
            return detail::invalid_arg(call, key, value.release_error());
        return value;
    }
}

// Reads every key of `Args` in its order; the first failure is the answer.
template <CommandArgs Args> tessil::ErrorOr<Args> read_args(const CommandCall& call) {
    Args args{};
    std::optional<tessil::Error> failure;
    auto read_one = [&]<typename Owner, typename T>(const ArgKey<Owner, T>& key) {
        static_assert(std::is_base_of_v<Owner, Args>);
        auto value = read_arg<T>(call, key.key);
        if (value.is_error()) {
            failure = value.release_error();
            return false;
        }
        args.*key.member = value.release_value();
        return true;
    };
    std::apply([&](const auto&... keys) { (read_one(keys) && ...); }, Args::kKeys);
    if (failure)
        return std::move(*failure);
    return args;
}

// The argument struct of the commands that take one `path`.
struct PathArgs {
    std::string path;
    static constexpr std::tuple kKeys{ArgKey{"path", &PathArgs::path}};
};

// How a received value is named in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const tessil::Json& value);

// The refusal of a command that reads the application state before it is registered.
std::string state_not_managed_text(std::string_view command);

} // namespace pairwick
