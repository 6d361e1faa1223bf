#include "tessil/byte_range.h"

#include <algorithm>
#include <string>

#include "tessil/text.h"

namespace tessil {

namespace {

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<uint64_t> range_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return tessil::parse_decimal<uint64_t>(text);
}

} // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    if (!header || size == 0 || header->size() < kPrefix.size() || !header->starts_with(kPrefix))
        return std::nullopt;
    auto spec = header->substr(kPrefix.size());
    auto dash = spec.find('-');
    // Exactly two pieces: no dash, or a second one (several ranges, "1-2-3"), gives none.
    if (dash == std::string_view::npos || spec.find('-', dash + 1) != std::string_view::npos)
        return std::nullopt;
    auto first_text = tessil::trim_ascii_space(spec.substr(0, dash));
    auto second_text = tessil::trim_ascii_space(spec.substr(dash + 1));
    const uint64_t last = size - 1;
    if (first_text.empty()) {
        // The suffix form: the last N bytes; all of them when N exceeds the size.
        auto count = range_number(second_text);
        if (!count || *count == 0)
            return std::nullopt;
        return ByteRange{*count >= size ? 0 : size - *count, last};
    }
    // Unlike HTTP, an unreadable start counts as 0, a start beyond the end as the last byte
    // (HTTP: 416), an unreadable end as the last byte and an end before the start as the start
    // (HTTP: the header is invalid), so the player always gets bytes.
    uint64_t first = std::min(range_number(first_text).value_or(0), last);
    uint64_t end = last;
    if (!second_text.empty())
        end = std::max(std::min(range_number(second_text).value_or(last), last), first);
    return ByteRange{first, end};
}

StrictRange parse_strict_byte_range(std::string_view header, uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix)
        return {};
    auto spec = header.substr(kPrefix.size());
    while (!spec.empty() && spec.front() == ' ')
        spec.remove_prefix(1);
    while (!spec.empty() && spec.back() == ' ')
        spec.remove_suffix(1);
    if (spec.find(',') != std::string_view::npos)
        return {};
    auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return {};
    auto first_text = spec.substr(0, dash);
    auto last_text = spec.substr(dash + 1);
    if (first_text.empty()) {
        auto suffix = tessil::parse_decimal<uint64_t>(last_text);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {StrictRangeKind::Unsatisfiable, {}};
        return {StrictRangeKind::Satisfiable, {size - std::min(*suffix, size), size - 1}};
    }
    auto first = tessil::parse_decimal<uint64_t>(first_text);
    if (!first)
        return {};
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto parsed = tessil::parse_decimal<uint64_t>(last_text);
        if (!parsed || *parsed < *first)
            return {};
        last = std::min(*parsed, last);
    }
    if (*first >= size)
        return {StrictRangeKind::Unsatisfiable, {}};
    return {StrictRangeKind::Satisfiable, {*first, last}};
}

} // namespace tessil
