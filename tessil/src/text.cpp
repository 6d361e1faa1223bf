/*
 * Converts text for URLs and for quoted output, and compares strings without revealing where they
 * differ. The functions work byte by byte and share no state; quoted_text wraps what escape_text
 * returns.
 */
#include "tessil/text.h"

#include <fmt/format.h>

namespace tessil {

// Decodes in one pass, so "%2541" gives "%41" and not "A". A '+' stays as it is. A broken escape
// such as "%4" at the end is kept literally or refused, as `broken` says; a NUL byte, literal or
// from "%00", is refused either way.
std::optional<std::string> percent_decode(std::string_view text, BrokenEscape broken) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                // For "%41" this gives 4 * 16 + 1 = 65, which is 'A'.
                c = static_cast<char>(high * 16 + low);
                i += 2;
            } else if (broken == BrokenEscape::Refuse) {
                return std::nullopt;
            }
        }
        if (c == '\0')
            return std::nullopt;
        out += c;
    }
    return out;
}

std::string percent_encode_component(std::string_view text) {
    std::string out;
    // Unsigned, so a byte above 0x7F formats as two digits: 0xE9 becomes "%E9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // Unequal lengths return at once; otherwise the time depends on the length, not the content.
    if (a.size() != b.size())
        return false;
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string escape_text(std::string_view text, EscapeC1 c1) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\0':
            out += "\\0";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (c1 == EscapeC1::Yes && byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string quoted_text(std::string_view text, EscapeC1 c1) {
    std::string out = "\"";
    out += escape_text(text, c1);
    out += '"';
    return out;
}

} // namespace tessil
