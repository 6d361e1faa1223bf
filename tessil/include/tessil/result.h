#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tessil/panic.h"

namespace tessil {

// An expected failure: the text the caller shows or passes on.
class Error {
  public:
    explicit Error(std::string text) : m_text(std::move(text)) {}

    template <typename... Args>
    static Error formatted(fmt::format_string<Args...> format, Args&&... args) {
        return Error(fmt::format(format, std::forward<Args>(args)...));
    }

    // "{prefix}: {text}", for a caller that says where `error` came from.
    static Error prefixed(std::string_view prefix, const Error& error) {
        return Error(fmt::format("{}: {}", prefix, error.text()));
    }
    Error with_prefix(std::string_view prefix) const { return prefixed(prefix, *this); }

    const std::string& text() const { return m_text; }
    std::string release_text() { return std::move(m_text); }

  private:
    std::string m_text;
};

template <typename T> class ErrorOr;

namespace detail {

template <typename T> inline constexpr bool is_error_or = false;
template <typename T> inline constexpr bool is_error_or<ErrorOr<T>> = true;

// Reached only through a caller's fault, so it is a panic in every build.
[[noreturn]] void error_or_misuse(std::string_view access, std::string_view held,
                                  std::source_location location);

} // namespace detail

// A value or an error, never neither: the one variant holds exactly one of them, and reading
// the other one is a panic.
template <typename T> class [[nodiscard]] ErrorOr {
  public:
    using ValueType = T;

    // Any ErrorOr but T itself stays out: an explicit operator bool would otherwise let an
    // ErrorOr<int> holding an error become an ErrorOr<bool> holding `false`.
    template <typename U = T>
    requires std::is_constructible_v<T, U&&> &&
        (!std::is_same_v<std::decay_t<U>, Error>)&&(!std::is_same_v<std::decay_t<U>, ErrorOr>)&&(
            !detail::is_error_or<std::decay_t<U>> ||
            std::is_same_v<std::decay_t<U>, T>)ErrorOr(U&& value)
        : m_storage(std::in_place_index<0>, std::forward<U>(value)) {}
    ErrorOr(Error error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return !is_error(); }

    T& value(std::source_location location = std::source_location::current()) & {
        return checked_value("value()", location);
    }
    const T& value(std::source_location location = std::source_location::current()) const& {
        return const_cast<ErrorOr&>(*this).checked_value("value()", location);
    }
    T release_value(std::source_location location = std::source_location::current()) {
        return std::move(checked_value("release_value()", location));
    }
    const Error& error(std::source_location location = std::source_location::current()) const& {
        return const_cast<ErrorOr&>(*this).checked_error("error()", location);
    }
    Error release_error(std::source_location location = std::source_location::current()) {
        return std::move(checked_error("release_error()", location));
    }
    T value_or(T fallback) const& { return is_error() ? std::move(fallback) : value(); }

  private:
    T& checked_value(std::string_view access, std::source_location location) {
        if (auto* value = std::get_if<0>(&m_storage)) [[likely]]
            return *value;
        detail::error_or_misuse(access, held(), location);
    }
    Error& checked_error(std::string_view access, std::source_location location) {
        if (auto* error = std::get_if<1>(&m_storage)) [[likely]]
            return *error;
        detail::error_or_misuse(access, held(), location);
    }
    // Valueless only when constructing the new alternative threw during an assignment.
    std::string_view held() const {
        return m_storage.valueless_by_exception() ? "nothing" : is_error() ? "an error" : "a value";
    }

    std::variant<T, Error> m_storage;
};

template <> class [[nodiscard]] ErrorOr<void> {
  public:
    using ValueType = void;

    ErrorOr() = default;
    ErrorOr(Error error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return !is_error(); }
    void release_value(std::source_location location = std::source_location::current()) {
        if (!std::holds_alternative<std::monostate>(m_storage)) [[unlikely]]
            detail::error_or_misuse("release_value()", held(), location);
    }
    const Error& error(std::source_location location = std::source_location::current()) const& {
        return const_cast<ErrorOr&>(*this).checked_error("error()", location);
    }
    Error release_error(std::source_location location = std::source_location::current()) {
        return std::move(checked_error("release_error()", location));
    }

  private:
    Error& checked_error(std::string_view access, std::source_location location) {
        if (auto* error = std::get_if<1>(&m_storage)) [[likely]]
            return *error;
        detail::error_or_misuse(access, held(), location);
    }
    std::string_view held() const {
        return m_storage.valueless_by_exception() ? "nothing" : is_error() ? "an error" : "a value";
    }

    std::variant<std::monostate, Error> m_storage;
};

} // namespace tessil

// Evaluates an ErrorOr expression; on error returns the error from the enclosing function,
// otherwise yields the value.
#define TRY(expression)                                                                            \
    ({                                                                                             \
        auto&& _tessil_try_result = (expression);                                                  \
        if (_tessil_try_result.is_error()) [[unlikely]]                                            \
            return _tessil_try_result.release_error();                                             \
        _tessil_try_result.release_value();                                                        \
    })

// TRY for coroutines: co_returns the error. GCC 12 cannot compile a co_await inside the
// expression; await into a local first: `auto reply = co_await f(); auto v =
// CO_TRY(std::move(reply));`
#define CO_TRY(expression)                                                                         \
    ({                                                                                             \
        auto&& _tessil_co_try_result = (expression);                                               \
        if (_tessil_co_try_result.is_error()) [[unlikely]]                                         \
            co_return _tessil_co_try_result.release_error();                                       \
        _tessil_co_try_result.release_value();                                                     \
    })
