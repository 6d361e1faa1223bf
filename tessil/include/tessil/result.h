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

// What makes an ErrorOr<T> holding a value. Any ErrorOr but T itself stays out: through its
// explicit operator bool an ErrorOr<int> holding an error would become an ErrorOr<bool> holding
// `false`.
template <typename U, typename T>
concept ValueFor = std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                   (!is_error_or<std::decay_t<U>> || std::is_same_v<std::decay_t<U>, T>);

// Reached only through a caller's fault, so it is a panic in every build.
[[noreturn]] void error_or_misuse(std::string_view access, std::string_view held,
                                  std::source_location location);

// The one variant behind both forms of ErrorOr; `Value` is std::monostate for ErrorOr<void>.
template <typename Value> class ErrorOrStorage {
  public:
    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return !is_error(); }

    const Error& error(std::source_location location = std::source_location::current()) const& {
        return const_cast<ErrorOrStorage&>(*this).checked_error("error()", location);
    }
    Error release_error(std::source_location location = std::source_location::current()) {
        return std::move(checked_error("release_error()", location));
    }

  protected:
    ErrorOrStorage() = default;
    template <typename U>
    explicit ErrorOrStorage(std::in_place_index_t<0>, U&& value)
        : m_storage(std::in_place_index<0>, std::forward<U>(value)) {}
    explicit ErrorOrStorage(Error error) : m_storage(std::in_place_index<1>, std::move(error)) {}

    Value& checked_value(std::string_view access, std::source_location location) {
        if (auto* value = std::get_if<0>(&m_storage)) [[likely]]
            return *value;
        error_or_misuse(access, held(), location);
    }
    Error& checked_error(std::string_view access, std::source_location location) {
        if (auto* error = std::get_if<1>(&m_storage)) [[likely]]
            return *error;
        error_or_misuse(access, held(), location);
    }

  private:
    // Valueless only when making the new alternative threw during an assignment.
    std::string_view held() const {
        if (m_storage.valueless_by_exception())
            return "nothing";
        return is_error() ? "an error" : "a value";
    }

    std::variant<Value, Error> m_storage;
};

} // namespace detail

// A value or an error, never neither: one variant holds exactly one of them, and reading the
// other one is a panic in every build.
template <typename T> class [[nodiscard]] ErrorOr : public detail::ErrorOrStorage<T> {
  public:
    using ValueType = T;

    template <detail::ValueFor<T> U = T>
    ErrorOr(U&& value)
        : detail::ErrorOrStorage<T>(std::in_place_index<0>, std::forward<U>(value)) {}
    ErrorOr(Error error) : detail::ErrorOrStorage<T>(std::move(error)) {}

    T& value(std::source_location location = std::source_location::current()) & {
        return this->checked_value("value()", location);
    }
    const T& value(std::source_location location = std::source_location::current()) const& {
        return const_cast<ErrorOr&>(*this).checked_value("value()", location);
    }
    T release_value(std::source_location location = std::source_location::current()) {
        return std::move(this->checked_value("release_value()", location));
    }
    T value_or(T fallback) const& { return this->is_error() ? std::move(fallback) : value(); }
};

template <> class [[nodiscard]] ErrorOr<void> : public detail::ErrorOrStorage<std::monostate> {
  public:
    using ValueType = void;

    ErrorOr() = default;
    ErrorOr(Error error) : ErrorOrStorage(std::move(error)) {}

    void release_value(std::source_location location = std::source_location::current()) {
        (void)checked_value("release_value()", location);
    }
};

} // namespace tessil

// Evaluates an ErrorOr expression; on error returns the error from the enclosing function,
// otherwise yields the value.
#define TRY(expression) TESSIL_PASS_ON_ERROR(return, expression)

// TRY for coroutines: co_returns the error. GCC 12 cannot compile a co_await inside the
// expression; await into a local first: `auto reply = co_await f(); auto v =
// CO_TRY(std::move(reply));`
#define CO_TRY(expression) TESSIL_PASS_ON_ERROR(co_return, expression)

#define TESSIL_PASS_ON_ERROR(return_keyword, expression)                                           \
    ({                                                                                             \
        auto&& _tessil_try_result = (expression);                                                  \
        if (_tessil_try_result.is_error()) [[unlikely]]                                            \
            return_keyword _tessil_try_result.release_error();                                     \
        _tessil_try_result.release_value();                                                        \
    })
