#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace tessil {

// An expected failure: the text the caller shows or passes on.
class Error {
public:
    explicit Error(std::string text) : m_text(std::move(text)) {}

    template <typename... Args>
    static Error formatted(fmt::format_string<Args...> format, Args&&... args) {
        return Error(fmt::format(format, std::forward<Args>(args)...));
    }

    const std::string& text() const { return m_text; }
    std::string release_text() { return std::move(m_text); }

private:
    std::string m_text;
};

template <typename T>
class [[nodiscard]] ErrorOr {
public:
    using ValueType = T;

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Error>) &&
                 (!std::is_same_v<std::decay_t<U>, ErrorOr>)
    ErrorOr(U&& value) : m_value(std::in_place, std::forward<U>(value)) {}
    ErrorOr(Error error) : m_error(std::move(error)) {}

    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return !is_error(); }

    T& value() & {
        assert(!is_error());
        return *m_value;
    }
    const T& value() const& {
        assert(!is_error());
        return *m_value;
    }
    T release_value() {
        assert(!is_error());
        return std::move(*m_value);
    }
    const Error& error() const& {
        assert(is_error());
        return *m_error;
    }
    Error release_error() {
        assert(is_error());
        return std::move(*m_error);
    }
    T value_or(T fallback) const& { return is_error() ? std::move(fallback) : *m_value; }

private:
    std::optional<T> m_value;
    std::optional<Error> m_error;
};

template <>
class [[nodiscard]] ErrorOr<void> {
public:
    using ValueType = void;

    ErrorOr() = default;
    ErrorOr(Error error) : m_error(std::move(error)) {}

    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return !is_error(); }
    void release_value() {}
    const Error& error() const& {
        assert(is_error());
        return *m_error;
    }
    Error release_error() {
        assert(is_error());
        return std::move(*m_error);
    }

private:
    std::optional<Error> m_error;
};

} // namespace tessil

// Evaluates an ErrorOr expression; on error returns the error from the enclosing function,
// otherwise yields the value.
#define TRY(expression)                                                                           \
    ({                                                                                            \
        auto&& _tessil_try_result = (expression);                                                 \
        if (_tessil_try_result.is_error()) [[unlikely]]                                           \
            return _tessil_try_result.release_error();                                            \
        _tessil_try_result.release_value();                                                       \
    })
