#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessil {

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ASCII letters only: a protocol name or a file suffix reads the same in every locale.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

constexpr bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// A whole text of ASCII digits as an unsigned value: no sign, no space, nothing after it, and
// no value the type cannot hold.
template <std::unsigned_integral Int> std::optional<Int> parse_decimal(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    Int value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The same for a signed type: still digits only, so never negative.
template <std::signed_integral Int> std::optional<Int> parse_decimal(std::string_view text) {
    auto value = parse_decimal<std::make_unsigned_t<Int>>(text);
    if (!value || *value > static_cast<std::make_unsigned_t<Int>>(std::numeric_limits<Int>::max()))
        return std::nullopt;
    return static_cast<Int>(*value);
}

// A decimal floating-point number taking the whole text: an optional sign, digits with a
// fraction or an exponent, or inf/nan. Blanks and trailing characters refuse it.
inline std::optional<double> parse_float(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The text without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// What percent_decode does with a "%" not followed by two hexadecimal digits.
enum class BrokenEscape { Refuse, PassThrough };

// Decodes %XX escapes (either case) once; a plus sign stays as it is. None when the result would
// hold a NUL byte (it would cut a path short at the system boundary) or, with
// BrokenEscape::Refuse, for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, BrokenEscape broken);

// Percent-encodes every byte but the unreserved ones (so "/" becomes %2F), like the page's
// encodeURIComponent.
std::string percent_encode_component(std::string_view text);

// Equality whose time depends on the lengths only, never on where the texts differ: for keys
// and tokens a caller must not learn byte by byte.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Which controls `escape_text` writes as "\u{hex}" besides C0 and DEL.
enum class EscapeC1 { No, Yes };

// Quotes, backslashes and control characters escaped ("\"", "\\", "\0", "\n", "\r", "\t",
// others "\u{hex}"); every other byte as it is. With EscapeC1::Yes, the two-byte UTF-8 forms of
// U+0080..U+009F are escaped too.
std::string escape_text(std::string_view text, EscapeC1 c1 = EscapeC1::No);
// The escaped text between double quotes.
std::string quoted_text(std::string_view text, EscapeC1 c1 = EscapeC1::No);

} // namespace tessil
