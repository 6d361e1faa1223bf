#pragma once

#include <cstddef>
#include <string_view>

namespace tessil {

// Decodes one code point at `text[at]`: false when the bytes there are not valid UTF-8
// (overlong forms and surrogates included).
bool decode_utf8(std::string_view text, size_t at, char32_t& code, size_t& length);

bool is_valid_utf8(std::string_view text);

} // namespace tessil
