/*
 * Decodes UTF-8 strictly, one code point at a time; is_valid_utf8 walks the text by the lengths
 * decode_utf8 returns and accepts empty text.
 */
#include "tessil/utf8.h"

namespace tessil {

// `at` must lie inside the text. Use `code` and `length` only after true, since a failure can
// leave them unset or half built.
bool decode_utf8(std::string_view text, size_t at, char32_t& code, size_t& length) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        code = byte;
        length = 1;
        return true;
    }
    if ((byte & 0xE0) == 0xC0) {
        length = 2;
        code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        code = byte & 0x07;
    } else {
        return false;
    }
    if (at + length > text.size())
        return false;
    for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        // For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0), surrogates and values above U+10FFFF.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    return true;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t code;
        size_t length;
        if (!decode_utf8(text, at, code, length))
            return false;
        at += length;
    }
    return true;
}

} // namespace tessil
