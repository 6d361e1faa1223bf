#include "commands/duplicate_group_records.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tessil/panic.h"

namespace pairwick {

namespace {

// The shortest round-trip digits of a finite value, laid out by the record's rules: plain
// notation with at least one fraction digit for exponents in [min_exponent, max_exponent],
// otherwise one digit, the others after a point, and an always-signed exponent.
template <typename Float>
void append_number(std::string& out, Float value, int min_exponent, int max_exponent) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    VERIFY(error == std::errc());
    std::string_view text(buffer, static_cast<size_t>(end - buffer));

    bool negative = text.starts_with('-');
    if (negative)
        text.remove_prefix(1);
    size_t e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exponent_text = text.substr(e_at + 1);
    if (exponent_text.starts_with('+'))
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    if (negative)
        out += '-';
    if (exponent >= min_exponent && exponent <= max_exponent) {
        if (exponent >= 0) {
            size_t integer_digits = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, integer_digits);
                out += '.';
                out.append(digits, integer_digits);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += fmt::to_string(exponent < 0 ? -exponent : exponent);
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20)
                out += fmt::format("\\u{:04x}", byte);
            else
                out += c;
        }
    }
    out += '"';
}

void append_double(std::string& out, double value) {
    append_number(out, value, -5, 15);
}

void append_group_file(std::string& out, const CatalogueRow& row) {
    out += "{\"path\":";
    append_string(out, row.path);
    out += ",\"size\":";
    out += fmt::to_string(row.size);
    out += ",\"mtime\":";
    append_double(out, row.mtime);
    out += ",\"phash\":";
    if (row.phash)
        append_string(out, *row.phash);
    else
        out += "null";
    out += ",\"resolution\":";
    append_string(out, row.resolution);
    out += ",\"duration\":";
    append_double(out, row.duration);
    out += ",\"codec\":";
    append_string(out, row.codec);
    out += ",\"sharpness\":";
    append_double(out, row.sharpness);
    out += ",\"fps\":";
    append_double(out, row.fps);
    out += ",\"last_scan\":";
    append_double(out, row.last_scan);
    out += ",\"similarity\":";
    append_number(out, row.similarity, -6, 12);
    out += '}';
}

} // namespace

std::string serialize_duplicate_groups(std::vector<DuplicateGroup> groups) {
    std::string out = "[";
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g > 0)
            out += ',';
        out += "{\"id\":";
        out += fmt::to_string(groups[g].id);
        out += ",\"files\":[";
        for (size_t f = 0; f < groups[g].files.size(); ++f) {
            if (f > 0)
                out += ',';
            append_group_file(out, groups[g].files[f]);
        }
        out += "]}";
    }
    out += ']';
    return out;
}

} // namespace pairwick
