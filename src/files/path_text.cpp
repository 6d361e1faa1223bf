/*
 * Takes paths apart as plain text and lower-cases or repairs UTF-8, without asking the file
 * system. Extensions are found through last_name_of, while file_stem_of splits the path itself.
 * Functions returning a string_view point into the caller's path, which must outlive the result;
 * those returning a string own their text.
 */
#include "files/path_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pairwick {

std::string to_lower_full(std::string_view text) {
    // Pure ASCII text is lowered byte by byte, which gives the same result as ICU's root locale
    // without the conversion to UTF-16 and back.
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return lowered;
    }
    auto unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's settings; a Turkish locale would
    // turn "I" into a dotless "ı" and break the list lookups.
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

std::optional<std::string_view> last_name_of(std::string_view path) {
    // "/a/b.txt//" gives "b.txt", and "/" is left empty and has no name.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty())
        return std::nullopt;
    auto const slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return std::nullopt;
    return name;
}

std::optional<std::string_view> raw_extension_of(std::string_view path) {
    auto name = last_name_of(path);
    if (!name)
        return std::nullopt;
    auto const dot = name->rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".profile" has none. "a.tar.gz"
    // gives "gz", and "a." gives an empty extension rather than nothing.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> lower_extension_of(std::string_view path) {
    auto name = last_name_of(path);
    // The whole name must be valid, not just its extension: a broken byte before an intact ".jpg"
    // still means no extension.
    if (!name || !is_valid_utf8(*name))
        return std::nullopt;
    auto extension = raw_extension_of(*name);
    if (!extension)
        return std::nullopt;
    return to_lower_full(*extension);
}

std::string file_stem_of(std::string_view path) {
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    auto const slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (!is_valid_utf8(name))
        return {};
    // Without this case the split at the last dot would turn ".." into "."; a single "." is kept
    // whole by the test for a dot at 0.
    if (name == "..")
        return std::string(name);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

} // namespace pairwick

namespace pairwick {

std::string lossy_utf8(std::string_view text) {
    if (is_valid_utf8(text))
        return std::string(text);
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    int32_t const length = static_cast<int32_t>(text.size());
    std::string out;
    int32_t offset = 0;
    while (offset < length) {
        int32_t const start = offset;
        UChar32 code_point;
        // U8_NEXT moves offset past one sequence and sets a negative code point when it is
        // ill-formed. The bytes 61 FF 62 thus become "a", U+FFFD and "b", while valid sequences
        // are copied unchanged from start.
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(
                text.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
    }
    return out;
}

} // namespace pairwick
